// The GC trigger: gc>N or gc<N, N in percent of the wall-clock time between two checks that the
// runtime spent in collector pauses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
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

/// Returns the seconds the runtime has spent in collector pauses since it started: the sum of
/// sun.gc.collector.<i>.time over its collectors, in ticks of sun.os.hrt.frequency (what jstat
/// prints as GCT). Fails when the file names no collector or no positive frequency.
[[nodiscard]] util::Result<double> CollectorSeconds(const jvm::PerfData& data);

/// Returns the share of wall time, in percent, spent in pauses between two readings of the
/// collector seconds taken wallSeconds apart: 0 when no time passed. Never negative.
[[nodiscard]] double PausePercent(double secondsBefore, double secondsAfter, double wallSeconds);

/// Fires when the share of the time since the previous check that the runtime spent in collector
/// pauses is strictly above (">") or below ("<") the limit. The first check, and the first after
/// a failed reading or a change of source, only takes the baseline and never fires. Sources and
/// user rules are RuntimeCounters' (the file, or jstat -gcutil's GCT column).
class GCTrigger final : public Trigger {
public:
    /// op is Above or Below (the builder refuses Equal). The record and the facilities must
    /// outlive the trigger.
    GCTrigger(std::int64_t percentage, Comparison op,
              const processlocator::VarnProcess& varnProcess, platform::ProcessFacts& processFacts,
              platform::CommandRunner& commandRunner, const platform::FileView& files,
              platform::Clock& monotonicClock);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "gc>20".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When GC time for PID 4242 is > 20%".
    [[nodiscard]] std::string ToString() const override;
    /// Keeps context, whose stop requests end a running jstat.
    [[nodiscard]] util::Result<void> Prepare(const WatchContext& context) override;
    /// Returns the figure of the last check and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    struct baseline {
        double gcSeconds = 0;
        std::chrono::steady_clock::time_point wall;
        jvm::CounterSource source = jvm::CounterSource::File;
    };

    jvm::RuntimeCounters<double> counters;
    const WatchContext* context = nullptr;
    platform::Clock& clock;
    std::optional<Reading> last;
    std::optional<baseline> previous;
};

}  // namespace trevlin::watcher::triggers
