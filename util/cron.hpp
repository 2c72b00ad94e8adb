// Cron expressions: parsing with the validation order and reasons users see, and the next fire
// time in UTC. Pure code; the clock and the time zone are the caller's business.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::util {

/// A parsed cron expression: one bit per allowed value of every field.
struct CronSchedule {
    std::uint64_t Seconds = 0;      ///< bits 0-59
    std::uint64_t Minutes = 0;      ///< bits 0-59
    std::uint64_t Hours = 0;        ///< bits 0-23
    std::uint64_t DaysOfMonth = 0;  ///< bits 1-31
    std::uint64_t Months = 0;       ///< bits 1-12
    std::uint64_t DaysOfWeek = 0;   ///< bits 0-6, 0 being Sunday
    /// Whether the field was written as something other than "*" or "?". At most one of the two
    /// is set; the restricted one alone decides which days match.
    bool DayOfMonthRestricted = false;
    bool DayOfWeekRestricted = false;

    bool operator==(const CronSchedule&) const = default;
};

/// Parses a named schedule ("@daily", ...) or six or seven fields separated by single spaces.
/// Fails with "Invalid cron expression: <reason>", the reason of the first check that fails.
[[nodiscard]] Result<CronSchedule> ParseCron(std::string_view expression);

/// Returns the earliest whole second strictly later than `afterNanos` (nanoseconds since
/// 1970-01-01 00:00:00 UTC) at which every field matches the UTC date and time, in the same unit.
/// Fails when no date ever matches (the 30th of February) or the time lies beyond what 64-bit
/// nanoseconds hold. Advances field by field, so it is quick for every schedule.
[[nodiscard]] Result<std::int64_t> NextFireTime(const CronSchedule& schedule,
                                                std::int64_t afterNanos);

}  // namespace trevlin::util
