// The watch's figures as a file in the Prometheus text format, for the node exporter's textfile
// collector or any reader that polls a file: written after every check, replaced in one step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "util/exposition.hpp"
#include "util/result.hpp"
#include "watcher/checkObserver.hpp"

namespace trevlin::watcher {

/// Returns the figure of a reading: the number its Value starts with ("93.4%" gives 93.4, "212"
/// 212, "12.5 MiB" 12.5), as the log shows it; nothing for a kind whose value is no figure
/// ("fired", "waiting", "exit 3").
[[nodiscard]] std::optional<double> FigureOf(const triggers::Reading& reading);

/// What the metrics file holds besides the tally.
struct MetricsScope {
    /// The watch follows its runtime: the restarts are counted.
    bool Follow = false;
    /// Returns the reports waiting to be uploaded; when set, the file carries that count. Called
    /// on the loop's thread after each check: it must answer at once.
    std::function<std::size_t()> UploadsQueued{};
};

/// Returns the families of the metrics file for tally and triggers, up or at its end: trevlin_up,
/// trevlin_watched_pid, trevlin_check_value{trigger,kind} (each trigger's last figure, left out
/// while no runtime is watched or when the trigger read none), trevlin_firings_total{trigger},
/// trevlin_actions_failed_total, trevlin_last_firing_timestamp_seconds (0 before the first), and
/// per scope trevlin_runtime_restarts_total and trevlin_uploads_queued.
[[nodiscard]] std::vector<util::MetricFamily> WatchFamilies(
    const WatchTally& tally, const std::vector<std::unique_ptr<triggers::Trigger>>& triggers,
    const MetricsScope& scope, bool up);

/// Writes the metrics file of a watch after each check and at its end (trevlin_up 0 then). The
/// file is replaced in one step: the text goes into a new hidden file of the same directory
/// (created exclusively, never through an existing name, ending in ".tmp" so that a collector of
/// "*.prom" files passes it by), readable by all (mode 0644, whatever the creation mask), then
/// renamed over the file. A write that fails is logged at warning once per distinct reason and
/// leaves the previous file in place; the watch goes on. Single-threaded.
class MetricsFile final : public CheckObserver {
public:
    /// Opens the directory of path (path's last component is the file's name) and keeps it open:
    /// the file is written there even when the path is renamed later. Fails, naming the path and
    /// the reason, when path names no file in a directory this process can write.
    [[nodiscard]] static util::Result<std::unique_ptr<MetricsFile>> Open(platform::Files& files,
                                                                         const std::string& path,
                                                                         MetricsScope scope);

    /// Sets the source of the upload count (MetricsScope::UploadsQueued).
    void CountUploadsWith(std::function<std::size_t()> queued);

    void Checked(const WatchTally& tally,
                 const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) override;
    void Ended(const WatchTally& tally,
               const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) override;

    /// Writes text as the file now; fails with the reason, the previous file left in place.
    [[nodiscard]] util::Result<void> Replace(const std::string& text);

private:
    MetricsFile(std::unique_ptr<platform::Directory> directory, std::string name,
                MetricsScope scope);
    void write(const WatchTally& tally,
               const std::vector<std::unique_ptr<triggers::Trigger>>& triggers, bool up);

    std::unique_ptr<platform::Directory> directory;
    std::string name;
    MetricsScope scope;
    /// The reason the last write failed, said once until it changes or a write succeeds.
    std::string lastProblem;
};

}  // namespace trevlin::watcher
