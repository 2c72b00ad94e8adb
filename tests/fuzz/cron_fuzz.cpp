// Fuzz target for cron expressions: parsing must never crash, and a next fire time must be a
// whole second later than its start at which every field matches, with no match in the minutes
// just before it.
//
// Input: the expression, optionally followed by a line break and the start instant in decimal
// nanoseconds since the epoch (any other tail is hashed into a start).
//
// fuzz-sources: util/cron.cpp util/text.cpp util/result.cpp
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "util/cron.hpp"

namespace {

using trevlin::util::CronSchedule;

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool hasBit(std::uint64_t bits, int value) { return ((bits >> value) & 1U) != 0; }

bool matches(const CronSchedule& s, std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    check(::gmtime_r(&t, &tm) != nullptr);
    const bool dayMatches = s.DayOfMonthRestricted  ? hasBit(s.DaysOfMonth, tm.tm_mday)
                            : s.DayOfWeekRestricted ? hasBit(s.DaysOfWeek, tm.tm_wday)
                                                    : true;
    return hasBit(s.Seconds, tm.tm_sec) && hasBit(s.Minutes, tm.tm_min) &&
           hasBit(s.Hours, tm.tm_hour) && hasBit(s.Months, tm.tm_mon + 1) && dayMatches;
}

std::int64_t startFrom(std::string_view tail) {
    std::int64_t start = 0;
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), start);
    if (error == std::errc() && end == tail.data() + tail.size()) {
        return start;
    }
    std::uint64_t hash = 1469598103934665603ULL;
    for (char c : tail) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return static_cast<std::int64_t>(hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view expression = input.substr(0, lineEnd);
    const std::int64_t start = lineEnd == std::string_view::npos
                                   ? 1'714'726'800 * nanosPerSecond
                                   : startFrom(input.substr(lineEnd + 1));

    const auto schedule = trevlin::util::ParseCron(expression);
    if (!schedule) {
        check(schedule.error().Message.rfind("Invalid cron expression: ", 0) == 0);
        return 0;
    }
    check(!(schedule->DayOfMonthRestricted && schedule->DayOfWeekRestricted));
    const auto next = trevlin::util::NextFireTime(*schedule, start);
    if (!next) {
        return 0;
    }
    check(*next > start);
    check(*next % nanosPerSecond == 0);
    const std::int64_t nextSecond = *next / nanosPerSecond;
    check(matches(*schedule, nextSecond));
    // The first whole second after the start, rounded down like the search does.
    const std::int64_t first = start / nanosPerSecond - (start % nanosPerSecond < 0 ? 1 : 0) + 1;
    for (std::int64_t s = nextSecond - 1; s >= first && s >= nextSecond - 600; --s) {
        check(!matches(*schedule, s));
    }
    return 0;
}
