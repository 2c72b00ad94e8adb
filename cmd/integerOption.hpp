// Reading integer option values in the command line's usual notation.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::cmd {

/// The most seconds a time option (a period, a cooldown, a time limit, a time trigger) may hold:
/// the time is held in nanoseconds and added to a clock reading, so it must leave room for both
/// (about 146 years).
constexpr std::int64_t MaxTimeSeconds =
    std::chrono::nanoseconds::max().count() / 2 / std::nano::den;

/// Reads an integer option value: an optional sign, then decimal digits, or a base chosen by a
/// 0x, 0o or 0b prefix (either case) or by a leading zero (octal). Single underscores may stand
/// between digits and after a base prefix. Returns the value when it lies within [min, max].
/// Fails with `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
[[nodiscard]] util::Result<std::int64_t> ParseIntegerOption(std::string_view text, std::int64_t min,
                                                            std::int64_t max);

}  // namespace trevlin::cmd
