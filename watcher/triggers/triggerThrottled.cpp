// The CPU quota trigger's check.
#include "watcher/triggers/triggerThrottled.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

namespace {

// Names where the counts came from, for the log lines and the reading's note, for example "cgroup
// v2 /app, no quota".
std::string sourceOf(const platform::CpuThrottling& counts) {
    if (counts.CgroupVersion == 0) {
        return "no cpu cgroup";
    }
    // Cgroup names are chosen by whoever made them.
    return fmt::format("cgroup v{} {}{}", counts.CgroupVersion, util::EscapeControls(counts.Cgroup),
                       counts.Quota ? "" : ", no quota");
}

}  // namespace

std::optional<ThrottledInterval> ThrottledBetween(const platform::CpuThrottling& before,
                                                  const platform::CpuThrottling& now) {
    // These tests must come before the subtractions: a count that went down would turn into a huge
    // number in the unsigned differences. Counts of two different cgroups have no common start, so
    // a changed name is refused as well.
    if (now.Periods < before.Periods || now.Throttled < before.Throttled ||
        now.ThrottledTime < before.ThrottledTime || now.Cgroup != before.Cgroup) {
        return std::nullopt;
    }
    const std::uint64_t periods = now.Periods - before.Periods;
    const std::uint64_t throttled = now.Throttled - before.Throttled;
    if (throttled > periods) {
        return std::nullopt;
    }
    ThrottledInterval out;
    // With periods going from 100 to 140 and throttled ones from 10 to 28, this is 18 of 40, so
    // 45. An interval without a finished period gives 0 instead of dividing by zero.
    out.Percent =
        periods > 0 ? 100.0 * static_cast<double>(throttled) / static_cast<double>(periods) : 0.0;
    out.Time = now.ThrottledTime - before.ThrottledTime;
    return out;
}

ThrottledTrigger::ThrottledTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                                   platform::ProcessFacts& processFacts)
    : Percentage(percentage), Operator(op), Pid(pid), facts(processFacts) {
    // A failed reading leaves the baseline empty without a log line; the first check then stores
    // its own reading and stops there.
    if (auto first = facts.CpuThrottle(Pid)) {
        previous = *first;
    }
}

bool ThrottledTrigger::IsTriggered() {
    last.reset();
    auto now = facts.CpuThrottle(Pid);
    if (!now) {
        log::Error("can't read the cpu throttling of PID {}: {}", Pid, now.error());
        return false;
    }
    // Stored before any of the returns below, so the next check measures from this reading even
    // when this one compares nothing. A failed reading returns earlier and keeps the old baseline,
    // so the next good check covers the whole gap.
    const auto before = std::exchange(previous, *now);
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for throttled trigger", Symbol(Operator));
        return false;
    }
    if (!before) {
        return false;
    }
    // Stays at zero when no quota applies, so the comparison below still runs: "<30" then holds at
    // every such check, and ">30" never does.
    ThrottledInterval interval;
    if (now->Quota) {
        const auto between = ThrottledBetween(*before, *now);
        if (!between) {
            // Counts that went back belong to a cgroup made anew: this reading is the baseline.
            log::Debug("ThrottledTrigger PID {} : the counts of {} went back; measuring anew", Pid,
                       sourceOf(*now));
            return false;
        }
        interval = *between;
        log::Debug(
            "ThrottledTrigger PID {} : throttled {:f}% of {} periods, {} ms ({}) limit {} {}%", Pid,
            interval.Percent, now->Periods - before->Periods,
            std::chrono::duration_cast<std::chrono::milliseconds>(interval.Time).count(),
            sourceOf(*now), Symbol(Operator), Percentage);
    } else {
        log::Debug("ThrottledTrigger PID {} : throttled 0% ({}: no CPU quota applies) limit {} {}%",
                   Pid, sourceOf(*now), Symbol(Operator), Percentage);
    }
    // The cast to milliseconds cuts off the fraction, so 312.9 ms is shown as 312.
    last = Reading{
        fmt::format("{} ({} ms)", PercentText(interval.Percent),
                    std::chrono::duration_cast<std::chrono::milliseconds>(interval.Time).count()),
        LimitText(Operator, Percentage, "%"), sourceOf(*now)};
    return Holds(Operator, interval.Percent, static_cast<double>(Percentage));
}

std::string ThrottledTrigger::ToArg() const {
    return fmt::format("throttled{}{}", Symbol(Operator), Percentage);
}

std::string ThrottledTrigger::ToString() const {
    return fmt::format("When PID {} is throttled by its CPU quota in {} {}% of the periods", Pid,
                       Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
