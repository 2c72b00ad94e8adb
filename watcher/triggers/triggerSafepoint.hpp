// The safepoint trigger (safepoint>N or safepoint<N, N in percent of the wall time): the share of
// the time between two checks that the runtime spent stopped at safepoints, read from its
// performance-data file only (no jstat option prints it).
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

/// Returns the seconds the runtime has spent at safepoints since it started: sun.rt.safepointTime
/// in ticks of sun.os.hrt.frequency. Fails when the file lacks either counter or the frequency is
/// 0.
[[nodiscard]] util::Result<double> SafepointSeconds(const jvm::PerfData& data);

/// Fires when the share of the time since the previous check that the runtime spent at safepoints
/// is strictly above (">") or below ("<") the limit. The first check, and the first after a
/// failed reading, only takes the baseline and never fires; a figure that went back starts over.
/// The figure comes from the performance-data file alone (jvm::CounterPolicy's user rules): a
/// runtime without one is said once at error level and the trigger does not fire.
class SafepointTrigger final : public Trigger {
public:
    /// op is Above or Below (the table refuses Equal). The record and the facilities must outlive
    /// the trigger.
    SafepointTrigger(std::int64_t percentage, Comparison op,
                     const processlocator::VarnProcess& varnProcess,
                     platform::ProcessFacts& processFacts, platform::CommandRunner& commandRunner,
                     const platform::FileView& files, platform::Clock& monotonicClock);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "safepoint>20".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When safepoint time for PID 4242 is > 20%".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the share of the last check ("12.5%") and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    struct baseline {
        double seconds = 0;
        std::chrono::steady_clock::time_point wall;
    };

    jvm::RuntimeCounters<double> counters;
    platform::Clock& clock;
    std::optional<Reading> last;
    std::optional<baseline> previous;
};

}  // namespace trevlin::watcher::triggers
