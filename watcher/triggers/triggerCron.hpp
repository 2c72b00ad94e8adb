// The cron trigger: fires at the times a cron expression describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "util/cron.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires at the first check strictly later than its next fire time, then schedules the next one
/// after that check's time (fire times missed while checks were held up are dropped). An
/// expression that matches no date has no next fire time, and the trigger never fires.
class CronTrigger final : public Trigger {
public:
    /// Builds an uninitiated trigger; the builder calls IsExpressionValid next. The clock must
    /// outlive the trigger.
    CronTrigger(platform::Clock& clock, std::string expression);

    /// Parses CronExpression; when it is valid, schedules the next fire time after now, marks the
    /// trigger initiated and returns true. An invalid expression is logged at error level, leaves
    /// the trigger as it was, and returns false.
    [[nodiscard]] bool IsExpressionValid();

    /// Initiates first when needed (an invalid expression answers false and retries next time).
    [[nodiscard]] bool IsTriggered() override;
    /// Returns "cron=" and the expression as written.
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "Matches cron expression <expr>, next <local date-time>", or "never" when there is
    /// no next fire time.
    [[nodiscard]] std::string ToString() const override;
    /// True: the schedule fires, not a condition.
    [[nodiscard]] bool FiresOnSchedule() const override { return true; }
    /// Returns "fired" or "waiting" for the last check, with the expression; nothing while the
    /// expression is not valid.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    /// The next scheduled firing; empty before initiation and when no date matches.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> NextTimeTriggered() const {
        return nextTimeTriggered;
    }
    [[nodiscard]] std::int64_t FireCount() const { return fireCount; }
    [[nodiscard]] bool Initiated() const { return initiated; }

    std::string CronExpression;

private:
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> nextAfter(
        std::chrono::system_clock::time_point instant) const;

    platform::Clock& clock;
    std::optional<std::chrono::system_clock::time_point> nextTimeTriggered;
    std::int64_t fireCount = 0;
    std::optional<util::CronSchedule> cronjob;
    bool initiated = false;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
