// The process-wide levelled logger. Every diagnostic goes to standard error as one line:
// colour escape, level cut to four letters, reset, "[%04d]" whole seconds since start, one space,
// the message padded to 44 characters, one space and a newline. Without colours the two escapes
// are left out and nothing else changes. For the systemd journal each line starts with the
// journal's priority prefix instead, and has no colours.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace trevlin::util::log {

enum class Level { Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

/// Sets the most verbose level that is written; the default is Info.
void SetLevel(Level level);
[[nodiscard]] Level CurrentLevel();
[[nodiscard]] bool Enabled(Level level);

/// Turns the colour escapes around the level name on (the default) or off.
void SetColours(bool on);

/// Turns the journal's form on or off (off by default): every line, and every line of a message
/// that has several, starts with the priority prefix of its level ("<3>" fatal and error, "<4>"
/// warning, "<6>" info, "<7>" debug and trace) and has no colour escapes, whatever SetColours
/// says. For a standard error that is the systemd journal's stream.
void SetJournal(bool on);

/// Replaces where finished lines go (standard error by default). Tests capture lines this way;
/// an empty function restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

/// Replaces what a fatal entry does after it is written (by default: flush standard output and
/// end the process with status 1). The handler must not return normally.
void SetFatalHandler(std::function<void()> handler);

/// Marks the moment from which the "[%04d]" seconds count; the entry calls it at start.
void ResetStartTime();

/// Returns the wall-clock time of that moment (of the program's start until ResetStartTime).
[[nodiscard]] std::chrono::system_clock::time_point StartWallTime();

/// Returns the instant in UTC as "2024-01-31 23:59:59.250 UTC" (milliseconds, always three
/// digits), as the log names the start of its seconds.
[[nodiscard]] std::string FormatUTCMillis(std::chrono::system_clock::time_point instant);

/// Returns one formatted log line, newline included: the exact text written for an entry, with
/// the colour escapes when colours are on.
[[nodiscard]] std::string FormatLine(Level level, long long secondsSinceStart,
                                     std::string_view message);

/// Writes one entry if its level is enabled. Fatal entries are always written and then end the
/// process through the fatal handler.
void Write(Level level, std::string_view message);
[[noreturn]] void WriteFatal(std::string_view message);

template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(Level::Error)) {
        Write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
    }
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(Level::Warn)) {
        Write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
    }
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(Level::Info)) {
        Write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
    }
}
template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(Level::Debug)) {
        Write(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
    }
}
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
    WriteFatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace trevlin::util::log
