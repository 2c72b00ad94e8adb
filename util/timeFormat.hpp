// Texts for durations and instants, as the logs, prompts and file names show them. Pure code.
#pragma once

#include <chrono>
#include <string>

namespace trevlin::util {

/// Returns the duration text: "0s" for zero, otherwise an optional "-", then hours with "h" when
/// at least an hour, minutes with "m" when at least a minute, and seconds with "s"; units after
/// the first shown one always appear (1m0s, 1h0m0s, 1h1m1s). A fraction of a second is shown as
/// decimals without trailing zeros (1.5s).
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds duration);

/// Returns the instant in the local time zone (TZ as the C library reads it) as
/// "2024-05-01 13:00:00 +0200 CEST"; a fraction of a second appears after the seconds, without
/// trailing zeros, only when it is not zero.
[[nodiscard]] std::string FormatLocalDateTime(std::chrono::system_clock::time_point instant);

/// Returns the instant in UTC, rounded down to the second, as "2024-01-31 23:59:59".
[[nodiscard]] std::string FormatUTCDateTime(std::chrono::system_clock::time_point instant);

/// Returns the instant in UTC as "20240131T235959", the stamp in report and daemon file names.
[[nodiscard]] std::string FormatUTCStamp(std::chrono::system_clock::time_point instant);

}  // namespace trevlin::util
