// Capturing what the process-wide logger writes, to check a call's log lines byte for byte.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace trevlin::test {

/// Thrown by the fatal handler that LogCapture installs, after the fatal line was captured, so a
/// test can check a fatal path without the process ending.
struct FatalLogged : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "fatal log entry"; }
};

/// While alive, every finished log line goes into this object instead of standard error, the
/// seconds count from its creation, and a fatal entry throws FatalLogged. The level is set to
/// `level`. The destructor restores standard error, the default fatal behaviour and level Info.
/// Not thread-safe; one capture at a time.
class LogCapture {
public:
    explicit LogCapture(util::log::Level level = util::log::Level::Info);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    /// The captured lines, each exactly as it would have been written, newline included.
    [[nodiscard]] const std::vector<std::string>& Lines() const { return lines; }
    /// All captured lines in one text.
    [[nodiscard]] std::string Text() const;
    /// Forgets what was captured so far.
    void Clear() { lines.clear(); }

private:
    std::vector<std::string> lines;
};

/// Returns the exact text the logger writes for these entries within the first second.
[[nodiscard]] std::string LogLines(
    std::initializer_list<std::pair<util::log::Level, std::string_view>> entries);

/// While alive, what this process writes to its standard output (descriptor 1, C stdio included)
/// goes to a private temporary file instead. Not thread-safe.
class StdoutCapture {
public:
    StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture();

    /// Returns everything written to standard output since the capture began.
    [[nodiscard]] std::string Text() const;

private:
    int savedFd = -1;
    int fileFd = -1;
};

}  // namespace trevlin::test
