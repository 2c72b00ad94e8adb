// The CPU quota trigger: throttled>N or throttled<N, N the percentage of the scheduler periods
// since the previous check in which the runtime's cgroup ran out of its CPU quota.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// The throttling between two readings of a cgroup's counts.
struct ThrottledInterval {
    double Percent = 0;  ///< throttled periods over periods, 0 when no period passed
    std::chrono::nanoseconds Time{0};
};

/// Returns the throttling between two readings of one cgroup, or nothing when the later counts
/// are below the earlier ones (the cgroup was made anew) or throttled periods outnumber periods.
[[nodiscard]] std::optional<ThrottledInterval> ThrottledBetween(
    const platform::CpuThrottling& before, const platform::CpuThrottling& now);

/// Fires when the share of throttled periods since the previous check is above (">") or below
/// ("<") the limit, strictly. A runtime whose cgroup has no quota reads 0. Equal never fires and
/// logs so at every check.
class ThrottledTrigger final : public Trigger {
public:
    /// Takes the first reading at once, as the cpu trigger does; when it fails the first check
    /// takes it instead and does not compare. The facilities must outlive the trigger.
    ThrottledTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                     platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "throttled>30".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When PID 4242 is throttled by its CPU quota in > 30% of the periods".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the share with the throttled time ("45.0% (312 ms)"), the limit and the cgroup.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    platform::ProcessFacts& facts;
    std::optional<platform::CpuThrottling> previous;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
