// The busiest-thread trigger: threadcpu>N or threadcpu<N, N in percent of one core, compared with
// the one thread of the runtime that used the most processor time since the previous check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/threadUsage.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the busiest thread of the watched process used more (">") or less ("<") than the
/// limit of one core since the previous check, strictly: a runaway thread on a many-core machine
/// shows here at about 100 while the process's share of the machine stays small. Equal never
/// fires and logs so at every check.
class ThreadcpuTrigger final : public Trigger {
public:
    /// Takes the first reading at once, so the first check already measures an interval; when it
    /// fails the first check takes it instead and does not compare. The facilities must outlive
    /// the trigger.
    ThreadcpuTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                     platform::ProcessFacts& processFacts, platform::Clock& monotonicClock);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "threadcpu>50".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When the busiest thread of PID 4242 is > 50% of one core".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the busiest thread's share with its id and escaped name ("99.8% (thread 41522
    /// busy-0)") and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    ThreadSampler sampler;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
