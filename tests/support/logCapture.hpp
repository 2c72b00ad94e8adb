// Capturing the log in a test, and turning a fatal entry into an exception the test can expect.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace trevlin::testing {

/// Thrown by the fatal handler that LogCapture installs, instead of ending the test program.
struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// While alive, collects every log line (at the given level and above) instead of writing it to
/// standard error, and makes fatal entries throw FatalExit. Restores the defaults when it goes.
class LogCapture {
public:
    /// debug: also capture debug entries.
    explicit LogCapture(bool debug = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Returns each entry as "LEVEL message" ("INFO Watching started."): the four-letter level,
    /// one space and the message without colours, time and padding.
    [[nodiscard]] const std::vector<std::string>& Entries() const { return entries; }
    /// Returns true when some entry equals text exactly.
    [[nodiscard]] bool Has(const std::string& text) const;

private:
    std::vector<std::string> entries;
};

}  // namespace trevlin::testing
