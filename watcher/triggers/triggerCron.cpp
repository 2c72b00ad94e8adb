// The cron trigger.
#include "watcher/triggers/triggerCron.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::watcher::triggers {

using std::chrono::system_clock;

CronTrigger::CronTrigger(platform::Clock& timeSource, std::string expression)
    : CronExpression(std::move(expression)), clock(timeSource) {}

bool CronTrigger::IsExpressionValid() {
    auto parsed = util::ParseCron(CronExpression);
    if (!parsed) {
        util::log::Error("{}", parsed.error());
        return false;
    }
    cronjob = *parsed;
    // cronjob must be set before this call, because nextAfter dereferences it without a test.
    nextTimeTriggered = nextAfter(clock.Now());
    if (!nextTimeTriggered) {
        util::log::Warn("Cron expression {} matches no date, it will never fire", CronExpression);
    }
    // Set even when no date matches, so IsTriggered does not parse the expression and log the
    // warning again at every check.
    initiated = true;
    return true;
}

bool CronTrigger::IsTriggered() {
    last.reset();
    if (!initiated && !IsExpressionValid()) {
        return false;
    }
    const system_clock::time_point now = clock.Now();
    // With the next time at 12:00:00, a check at exactly 12:00:00 still waits and one at 12:00:01
    // fires.
    if (!nextTimeTriggered || now <= *nextTimeTriggered) {
        last = Reading{"waiting", {}, CronExpression};
        return false;
    }
    last = Reading{"fired", {}, CronExpression};
    ++fireCount;
    // Schedules from the current time and not from the time that was due, so a late check fires
    // once instead of once for each time it missed.
    nextTimeTriggered = nextAfter(clock.Now());
    return true;
}

std::string CronTrigger::ToArg() const { return "cron=" + CronExpression; }

std::string CronTrigger::ToString() const {
    return fmt::format("Matches cron expression {}, next {}", CronExpression,
                       nextTimeTriggered ? util::FormatLocalDateTime(*nextTimeTriggered) : "never");
}

// Needs a parsed cronjob. NextFireTime works in nanoseconds since the epoch, so the instant is
// converted on the way in and back to the clock's own unit on the way out. Its failure becomes an
// empty result, which IsTriggered treats as never due.
std::optional<system_clock::time_point> CronTrigger::nextAfter(
    system_clock::time_point instant) const {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
    const util::Result<std::int64_t> next = util::NextFireTime(*cronjob, nanos.count());
    if (!next) {
        return std::nullopt;
    }
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(*next)));
}

}  // namespace trevlin::watcher::triggers
