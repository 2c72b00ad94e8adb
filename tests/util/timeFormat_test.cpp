// Duration and date-time texts.
#include "util/timeFormat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace trevlin::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Checks the texts of durations and of time points built by instant, which casts to the clock's
// own tick. The local time tests depend on TZ, which the whole process shares, so a ZoneGuard sets
// it for a scope and then puts it back.
system_clock::time_point instant(std::int64_t seconds, std::int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(FormatDuration, ShowsUnitsFromTheLargestOn) {
    // The smallest nanosecond count, -2^63, has no positive counterpart in 64 bits, so a formatter
    // that simply negates it would overflow.
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {0s, "0s"},         {5s, "5s"},
        {60s, "1m0s"},      {90s, "1m30s"},
        {3600s, "1h0m0s"},  {3661s, "1h1m1s"},
        {-90s, "-1m30s"},   {1500ms, "1.5s"},
        {100h, "100h0m0s"}, {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(c.duration), c.text);
    }
}

/// Sets TZ for one test and restores the previous value.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied, because the setenv below may invalidate the pointer that getenv gave.
            previous = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Holds no value when TZ was unset, which is not the same as TZ set to an empty text.
    std::optional<std::string> previous;
};

TEST(FormatLocalDateTime, ShowsLocalTimeWithOffsetAndZone) {
    // Half a second before the epoch is 23:59:59.5 of the day before, so the seconds must round
    // down, not toward zero.
    const struct {
        const char* zone;
        system_clock::time_point at;
        const char* text;
    } cases[] = {
        {"Europe/Berlin", instant(1714561200), "2024-05-01 13:00:00 +0200 CEST"},
        {"Europe/Berlin", instant(1704067200), "2024-01-01 01:00:00 +0100 CET"},
        {"UTC", instant(1714561200, 250'000'000), "2024-05-01 11:00:00.25 +0000 UTC"},
        {"America/St_Johns", instant(1714561200), "2024-05-01 08:30:00 -0230 NDT"},
        {"UTC", instant(-1, 500'000'000), "1969-12-31 23:59:59.5 +0000 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZoneGuard zone(c.zone);
        EXPECT_EQ(FormatLocalDateTime(c.at), c.text);
    }
}

TEST(FormatUTCStamp, IgnoresTheLocalZone) {
    ZoneGuard zone("Asia/Tokyo");
    // The fraction is dropped: rounding .999 up would give 20240201T000000.
    EXPECT_EQ(FormatUTCStamp(instant(1706745599, 999'000'000)), "20240131T235959");
    EXPECT_EQ(FormatUTCStamp(instant(0)), "19700101T000000");
}

}  // namespace
}  // namespace trevlin::util
