// Capturing the log in a test, byte for byte or as plain entries, turning a fatal entry into an
// exception the test can expect, and capturing standard output.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace trevlin::test {

/// Thrown by the fatal handler that LogCapture installs, instead of ending the test program.
struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// While alive, collects every log line (at the chosen level and above) instead of writing it to
/// standard error, counts the "[%04d]" seconds from its creation, and makes fatal entries throw
/// FatalExit after they were collected. Restores standard error, the default fatal behaviour and
/// level Info when it goes. One capture at a time; not thread-safe.
class LogCapture {
public:
    /// debug: also capture debug entries.
    explicit LogCapture(bool debug = false);
    /// Captures entries up to the given level.
    explicit LogCapture(util::log::Level level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Returns each entry as "LEVEL message" ("INFO Watching started."): the four-letter level,
    /// one space and the message without colours, time and padding.
    [[nodiscard]] const std::vector<std::string>& Entries() const { return entries; }
    /// Returns true when some entry equals text exactly.
    [[nodiscard]] bool Has(const std::string& text) const;
    /// Returns each line exactly as the logger would have written it, newline included.
    [[nodiscard]] const std::vector<std::string>& Lines() const { return lines; }
    /// Returns all lines in one text; compare with LogLines for "this call wrote exactly this".
    [[nodiscard]] std::string Text() const;

private:
    std::vector<std::string> entries;
    std::vector<std::string> lines;
};

/// Returns the exact text the logger writes for these entries within its first second.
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
