// The interval trigger: fires every N seconds, counted from the moment it was built.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires at the first check strictly later than StartTime + k * Interval, once per k. Checks held
/// up over several intervals give one firing per following check until the schedule is in the
/// future again.
class IntervalTrigger final : public Trigger {
public:
    /// Takes StartTime from the clock now; the clock must outlive the trigger.
    IntervalTrigger(platform::Clock& clock, std::chrono::seconds interval);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "time=N" with the interval in whole seconds.
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "Every " and the duration text (Every 1m0s).
    [[nodiscard]] std::string ToString() const override;
    /// True: the interval is a schedule, not a condition.
    [[nodiscard]] bool FiresOnSchedule() const override { return true; }
    /// Returns the interval in whole seconds: a longer check period would miss firings.
    [[nodiscard]] std::optional<std::chrono::seconds> LongestCheckPeriod() const override {
        return std::chrono::duration_cast<std::chrono::seconds>(Interval);
    }
    /// Returns "fired" or "waiting" for the last check, with the schedule ("every 1m0s").
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    /// The next scheduled firing; the epoch until the first check.
    [[nodiscard]] std::chrono::system_clock::time_point NextTimeTriggered() const {
        return nextTimeTriggered;
    }
    [[nodiscard]] std::int64_t FireCount() const { return fireCount; }

    std::chrono::nanoseconds Interval;
    std::chrono::system_clock::time_point StartTime;

private:
    platform::Clock& clock;
    std::chrono::system_clock::time_point nextTimeTriggered{};
    std::int64_t fireCount = 0;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
