// Parsers for the cpu controller's files: cpu.stat and the quota (v1 cpu.cfs_quota_us, v2
// cpu.max). Pure functions over the text.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "platform/linux/cgroupCpu.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Turns the text of cpu.stat and of the quota files into counts and a yes or no. Both parsers
// split into words and pass figures through this helper, which accepts a word when all of it is a
// number in T's range: "12x", "" and, for unsigned T, "-1" give nothing. ParseCpuStat skips what
// it cannot use, while ParseCpuQuota fails on it.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

CpuStatFields ParseCpuStat(std::string_view text) {
    CpuStatFields out;
    for (const auto& line : util::Split(text, "\n")) {
        const auto words = util::SplitWhitespace(line);
        if (words.size() != 2) {
            continue;
        }
        const auto value = number<std::uint64_t>(words[1]);
        if (!value) {
            continue;
        }
        if (words[0] == "nr_periods") {
            out.Periods = *value;
        } else if (words[0] == "nr_throttled") {
            out.Throttled = *value;
        } else if (words[0] == "throttled_time") {
            if (*value <= static_cast<std::uint64_t>(INT64_MAX)) {
                out.ThrottledNanos = *value;
            }
        } else if (words[0] == "throttled_usec") {
            // The bound is checked before multiplying, so the product cannot overflow: 2500
            // microseconds become 2500000 nanoseconds.
            if (*value <= static_cast<std::uint64_t>(INT64_MAX) / 1000) {
                out.ThrottledNanos = *value * 1000;
            }
        }
    }
    return out;
}

util::Result<bool> ParseCpuQuota(std::string_view text, int version) {
    const auto words = util::SplitWhitespace(util::Trim(text));
    if (version == 1 && words.size() == 1) {
        // Compared as text because the unsigned parse below refuses a sign; "-2" therefore ends in
        // the failure.
        if (words[0] == "-1") {
            return false;
        }
        if (number<std::uint64_t>(words[0])) {
            return true;
        }
    }
    // The period must be a number even beside "max": "max 100000" gives false, "50000 100000"
    // true, and "max" alone fails.
    if (version == 2 && words.size() == 2 && number<std::uint64_t>(words[1])) {
        if (words[0] == "max") {
            return false;
        }
        if (number<std::uint64_t>(words[0])) {
            return true;
        }
    }
    return util::Fail(fmt::format("{} is no cpu quota", util::Quote(util::Trim(text))));
}

}  // namespace trevlin::platform
