// Duration and date-time texts.
#include "util/timeFormat.hpp"

#include <fmt/format.h>

#include <ctime>

namespace trevlin::util {
namespace {

using std::chrono::nanoseconds;

// Unsigned like the magnitudes it divides, so no division here mixes signed and unsigned values.
constexpr std::uint64_t nanosPerSecond = 1'000'000'000;

/// Returns "" for zero, otherwise "." and the nine-digit fraction without trailing zeros.
std::string fractionText(std::uint64_t nanos) {
    if (nanos == 0) {
        return "";
    }
    // The padding keeps each digit's place: 5,000,000 ns becomes "005000000" and then ".005";
    // unpadded it would read ".5".
    std::string digits = fmt::format("{:09d}", nanos);
    // A nonzero value has a digit other than '0', so the search finds one and the erase starts
    // just after it.
    digits.erase(digits.find_last_not_of('0') + 1);
    return "." + digits;
}

/// Splits an instant into whole seconds (rounded down) and the nanoseconds after them.
std::pair<std::time_t, std::uint64_t> splitInstant(std::chrono::system_clock::time_point instant) {
    const auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch());
    // floor, unlike duration_cast, goes down for negative values too: -0.5 s gives -1 s and
    // 500,000,000 ns after it. The remainder is thus never negative, which the unsigned cast below
    // relies on.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    return {static_cast<std::time_t>(seconds.count()),
            static_cast<std::uint64_t>((sinceEpoch - seconds).count())};
}

}  // namespace

std::string FormatDuration(nanoseconds duration) {
    if (duration == nanoseconds::zero()) {
        return "0s";
    }
    const bool negative = duration < nanoseconds::zero();
    // The magnitude in unsigned arithmetic, so the most negative duration does not overflow.
    const auto raw = static_cast<std::uint64_t>(duration.count());
    // Two's complement negation: for -1 ns raw has all bits set, ~raw is 0 and the result is 1.
    const std::uint64_t magnitude = negative ? ~raw + 1 : raw;
    const std::uint64_t totalSeconds = magnitude / nanosPerSecond;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    const std::uint64_t seconds = totalSeconds % 60;

    std::string text = negative ? "-" : "";
    if (hours > 0) {
        text += fmt::format("{}h", hours);
    }
    // Tests the total, not the minutes left over, so 3600 s keeps its zero minutes and reads
    // "1h0m0s".
    if (totalSeconds >= 60) {
        text += fmt::format("{}m", minutes);
    }
    text += fmt::format("{}{}s", seconds, fractionText(magnitude % nanosPerSecond));
    return text;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point instant) {
    const auto [seconds, nanos] = splitInstant(instant);
    // localtime_r need not notice a changed TZ by itself; tzset makes it re-read the variable.
    ::tzset();
    std::tm local{};
    // A null result means the year does not fit struct tm; the plain count of seconds is shown
    // then.
    if (::localtime_r(&seconds, &local) == nullptr) {
        return fmt::format("{}{} seconds since the epoch", seconds, fractionText(nanos));
    }
    // tm_gmtoff counts seconds east of UTC. The sign is split off first because / and % would both
    // carry it: -12600 s is -210 minutes, shown as "-0330".
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}",
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, fractionText(nanos),
                       offsetMinutes < 0 ? '-' : '+', absOffset / 60, absOffset % 60,
                       local.tm_zone != nullptr ? local.tm_zone : "");
}

std::string FormatUTCDateTime(std::chrono::system_clock::time_point instant) {
    // Only the whole seconds are kept, so half a second before the epoch shows as 1969-12-31
    // 23:59:59.
    const std::time_t seconds = splitInstant(instant).first;
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) {
        return fmt::format("{} seconds since the epoch", seconds);
    }
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string FormatUTCStamp(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = splitInstant(instant).first;
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) {
        // Has the fifteen-character shape of an ordinary stamp, so a name built with it keeps its
        // layout.
        return "00000000T000000";
    }
    // With fixed widths and the largest unit first, stamps of four-digit years sort as text in
    // time order.
    return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace trevlin::util
