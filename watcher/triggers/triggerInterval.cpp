// The interval trigger.
#include "watcher/triggers/triggerInterval.hpp"

#include <fmt/format.h>

#include "util/timeFormat.hpp"

namespace trevlin::watcher::triggers {

IntervalTrigger::IntervalTrigger(platform::Clock& timeSource, std::chrono::seconds interval)
    : Interval(interval), StartTime(timeSource.Now()), clock(timeSource) {}

bool IntervalTrigger::IsTriggered() {
    if (fireCount == 0) {
        nextTimeTriggered = StartTime + Interval;
    }
    const std::string schedule = "every " + util::FormatDuration(Interval);
    if (clock.Now() <= nextTimeTriggered) {
        last = Reading{"waiting", {}, schedule};
        return false;
    }
    last = Reading{"fired", {}, schedule};
    ++fireCount;
    // Anchored on the schedule, not on this check, so late checks catch up one firing at a time.
    nextTimeTriggered += Interval;
    return true;
}

std::string IntervalTrigger::ToArg() const {
    return fmt::format("time={}",
                       std::chrono::duration_cast<std::chrono::seconds>(Interval).count());
}

std::string IntervalTrigger::ToString() const { return "Every " + util::FormatDuration(Interval); }

}  // namespace trevlin::watcher::triggers
