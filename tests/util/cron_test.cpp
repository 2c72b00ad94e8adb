// Cron parsing reasons and next fire times.
#include "util/cron.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace trevlin::util {
namespace {

// Schedules are computed in nanoseconds, calendar fields in whole seconds; the two helpers below
// convert between them.
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

/// Nanoseconds since the epoch of "YYYY-MM-DD hh:mm:ss" in UTC.
std::int64_t utc(const char* text) {
    // strptime sets only the fields its format names, so the others have to start at zero.
    std::tm tm{};
    const char* end = ::strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    // The end pointer must be at the terminator, so a mistyped date or trailing text in a table
    // row fails the test instead of giving a wrong instant.
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    // timegm reads the fields as UTC whatever the local time zone is, which mktime would not. The
    // product fits 64 bits only up to April 2262.
    return static_cast<std::int64_t>(::timegm(&tm)) * nanosPerSecond;
}

std::string utcText(std::int64_t nanos) {
    // Integer division rounds towards zero, so before 1970 a fraction would move the result to a
    // later second: -1.5 s becomes -1 s. The text is exact only for whole seconds.
    const std::time_t seconds = static_cast<std::time_t>(nanos / nanosPerSecond);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buffer[32];
    // The text takes 19 characters and a terminator, so 32 bytes are enough for four-digit years.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// Rows with two mistakes fix which check comes first. "60 0 12 1 * 1" has a bad second and two day
// fields, and the day fields are reported; "60 0 12 * Jan-Foo ?" reports the second before the
// month.
TEST(ParseCron, ValidationReasonsComeInOrder) {
    struct Case {
        const char* expression;
        const char* reason;  // empty: valid
    };
    const Case cases[] = {
        {"@daily", ""},
        {" @daily", "length"},
        {"@Daily", "length"},
        {"", "length"},
        {"0 0 12 * *", "length"},
        {"0\t0 12 * * ?", "length"},
        {"0 0 12 * * ? * *", "length"},
        {"0 0 12 1 * 1", "day field set twice"},
        {"60 0 12 1 * 1", "day field set twice"},
        {"0 0 12 * * ? 2030", "year field not supported, use asterisk"},
        {"0 0 12 * * ? ?", "year field not supported, use asterisk"},
        {"0 0 12 * * ? *", ""},
        {"60 0 12 * * ?", "single min/max validation"},
        {"60 0 12 * Jan-Foo ?", "single min/max validation"},
        {"0 0 24 * * ?", "single min/max validation"},
        {"0 0 0 0 * ?", "single min/max validation"},
        {"0 0 0 * 13 ?", "single min/max validation"},
        {"0 0 0 ? * 7", "single min/max validation"},
        {"99999999999999999999 * * * * ?", "single min/max validation"},
        {"1-2-3 * * * * ?", "parse range"},
        {"0 0 12 * Jan-Foo ?", "range min/max validation"},
        {"0-30/5 * * * * ?", "range min/max validation"},
        {"0-60 * * * * ?", "range min/max validation"},
        {"-5 * * * * ?", "range min/max validation"},
        {"5-1 * * * * ?", "fillRange"},
        {"0 0 0 ? * Fri-Mon", "fillRange"},
        {"0/5/2 * * * * ?", "parse step"},
        {"*/15 * * * * ?", "step min/max validation"},
        {"60/5 * * * * ?", "step min/max validation"},
        {"0/0 * * * * ?", "step value validation"},
        {"0/x * * * * ?", "step value validation"},
        {"1-5,10 * * * * ?", "list min/max validation"},
        {"1,,2 * * * * ?", "list min/max validation"},
        {"0 0 0 ? * Mon,Jan", "list min/max validation"},
        {"0 0 12 * * mon", "parse"},
        {"0 0 Jan * * ?", "parse"},
        {"0 0 0 ? * Jan", "parse"},
        {"0 0  12 * ?", "parse"},
        {"0 0 12 * * Mon-Fri", ""},
        {"0 0 12 ? Jan,Mar-Dec *", "list min/max validation"},
        {"0/15 0-59 0/1 1-31 Jan-Dec ?", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const Result<CronSchedule> parsed = ParseCron(c.expression);
        if (*c.reason == '\0') {
            EXPECT_TRUE(parsed.has_value()) << parsed.error().Message;
        } else {
            ASSERT_FALSE(parsed.has_value());
            // The whole message is compared, so a changed prefix fails the test as well as a
            // changed reason.
            EXPECT_EQ(parsed.error().Message, std::string("Invalid cron expression: ") + c.reason);
        }
    }
}

TEST(ParseCron, NamedSchedulesAndFormsGiveTheirValues) {
    // Compares complete schedules, so the named form must set the same bits and the same
    // restriction flags as the written one.
    EXPECT_EQ(*ParseCron("@weekly"), *ParseCron("0 0 0 * * 0"));
    const auto parsed = ParseCron("0/20 5 * ? Mar,Jan Mon/2");
    ASSERT_TRUE(parsed.has_value());
    const CronSchedule& schedule = *parsed;
    // Bit n stands for the value n. "0/20" starts at 0 and goes up in steps of 20 while the value
    // is at most 59: 0, 20 and 40.
    EXPECT_EQ(schedule.Seconds, (1ULL << 0) | (1ULL << 20) | (1ULL << 40));
    // January is bit 1, so bit 0 is never a month. The order in the list, here "Mar,Jan", makes no
    // difference.
    EXPECT_EQ(schedule.Months, (1ULL << 1) | (1ULL << 3));
    // "Mon/2" starts at 1 and stops at 6, the last day of the week: 1, 3 and 5, which are Monday,
    // Wednesday and Friday.
    EXPECT_EQ(schedule.DaysOfWeek, (1ULL << 1) | (1ULL << 3) | (1ULL << 5));
    EXPECT_FALSE(schedule.DayOfMonthRestricted);
    EXPECT_TRUE(schedule.DayOfWeekRestricted);
}

// The rows carry the search across the ends of minutes, days, months and years, and to instants
// before 1970. From March 2096 the next 29 February is in 2104, because 2100 is no leap year,
// whereas 2000 is one. For "Feb Sat" after Sunday 2024-02-25 no Saturday is left in that February,
// so the answer is 2025-02-01.
TEST(NextFireTime, AdvancesToTheEarliestMatchingSecond) {
    struct Case {
        const char* expression;
        const char* after;
        // Added to after, since the text cannot express part of a second. At 11:59:59 plus
        // 999'999'999 ns, noon is still one nanosecond ahead and must be found.
        std::int64_t extraNanos;
        const char* next;
    };
    const Case cases[] = {
        {"0 0 12 * * ?", "2024-05-01 11:59:59", 0, "2024-05-01 12:00:00"},
        {"0 0 12 * * ?", "2024-05-01 11:59:59", 999'999'999, "2024-05-01 12:00:00"},
        // Strictly later: at the fire time itself, or within its second, the next day's counts.
        {"0 0 12 * * ?", "2024-05-01 12:00:00", 0, "2024-05-02 12:00:00"},
        {"0 0 12 * * ?", "2024-05-01 12:00:00", 1, "2024-05-02 12:00:00"},
        {"0/15 * * * * ?", "2024-05-01 10:00:00", 0, "2024-05-01 10:00:15"},
        {"0/15 * * * * ?", "2024-05-01 10:00:46", 0, "2024-05-01 10:01:00"},
        {"0 30 * * * ?", "2024-12-31 23:45:00", 0, "2025-01-01 00:30:00"},
        {"@yearly", "2024-12-31 23:59:59", 0, "2025-01-01 00:00:00"},
        {"59 59 23 31 Dec ?", "2024-12-31 23:59:59", 0, "2025-12-31 23:59:59"},
        {"0 0 0 31 * ?", "2024-04-01 00:00:00", 0, "2024-05-31 00:00:00"},
        {"0 0 0 29 2 ?", "2023-03-01 00:00:00", 0, "2024-02-29 00:00:00"},
        {"0 0 0 29 Feb ?", "2096-03-01 00:00:00", 0, "2104-02-29 00:00:00"},
        {"0 0 0 29 Feb ?", "1999-03-01 00:00:00", 0, "2000-02-29 00:00:00"},
        {"0 0 0 1 Mar,Jan ?", "2024-01-01 00:00:00", 0, "2024-03-01 00:00:00"},
        {"0 0 9 ? * Mon-Fri", "2024-05-03 09:00:00", 0, "2024-05-06 09:00:00"},
        {"0 0 0 ? * Sun", "2024-05-01 00:00:00", 0, "2024-05-05 00:00:00"},
        {"0 0 0 ? Feb Sat", "2024-02-25 00:00:00", 0, "2025-02-01 00:00:00"},
        {"30 10 * 15 * ?", "2024-01-15 23:10:30", 0, "2024-02-15 00:10:30"},
        {"@daily", "1969-12-31 12:00:00", 0, "1970-01-01 00:00:00"},
        {"@hourly", "1960-02-29 23:30:00", 0, "1960-03-01 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
        const auto schedule = ParseCron(c.expression);
        ASSERT_TRUE(schedule.has_value());
        const Result<std::int64_t> next = NextFireTime(*schedule, utc(c.after) + c.extraNanos);
        ASSERT_TRUE(next.has_value()) << next.error().Message;
        EXPECT_EQ(utcText(*next), c.next);
        // utcText drops any fraction of a second, so the comparison above would not notice one.
        EXPECT_EQ(*next % nanosPerSecond, 0);
    }
}

// Each expression is valid field by field, so ParseCron accepts it and only the search can find
// that no date fits. It has to end with an error instead of running on: 30 February never comes,
// and after 2262-01-02 the next 1 January is in 2263, beyond the range.
TEST(NextFireTime, FailsWhenNoDateMatches) {
    const struct {
        const char* expression;
        const char* after;
    } cases[] = {
        {"0 0 0 30 2 ?", "2024-01-01 00:00:00"},
        {"0 0 0 31 Apr,Jun,Sep,Nov ?", "2024-01-01 00:00:00"},
        // Past the last instant that 64-bit nanoseconds hold (2262-04-11).
        {"0 0 0 1 Jan ?", "2262-01-02 00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto schedule = ParseCron(c.expression);
        ASSERT_TRUE(schedule.has_value());
        EXPECT_FALSE(NextFireTime(*schedule, utc(c.after)).has_value());
    }
}

}  // namespace
}  // namespace trevlin::util
