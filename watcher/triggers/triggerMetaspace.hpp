// The metaspace trigger: metaspace>N or metaspace<N, N in MiB of metaspace in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/jvm/perfData.hpp"
#include "watcher/triggers/jvm/runtimeCounters.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Returns the metaspace in use in MiB: sun.gc.metaspace.used / 1048576. The runtime refreshes the
/// counter at each collection, so this is the figure of the last one.
[[nodiscard]] util::Result<double> MetaspaceMiB(const jvm::PerfData& data);

/// Fires when the runtime's metaspace in use is strictly above (">") or below ("<") the limit in
/// MiB. Sources and user rules are RuntimeCounters' (the file, or jstat -gc's MU column in KiB).
class MetaspaceTrigger final : public Trigger {
public:
    /// op is Above or Below (the builder refuses Equal). The record and the facilities must
    /// outlive the trigger.
    MetaspaceTrigger(std::int64_t mebibytes, Comparison op,
                     const processlocator::VarnProcess& varnProcess,
                     platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                     const platform::FileView& files);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "metaspace>256".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When metaspace for PID 4242 is > 256 MiB".
    [[nodiscard]] std::string ToString() const override;
    /// Keeps context, whose stop requests end a running jstat.
    [[nodiscard]] util::Result<void> Prepare(const WatchContext& context) override;
    /// Returns the figure of the last check and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t MiB;
    Comparison Operator;
    std::int32_t Pid;

private:
    jvm::RuntimeCounters<double> counters;
    const WatchContext* context = nullptr;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
