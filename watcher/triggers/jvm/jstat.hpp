// The JDK's jstat as the runtime triggers use it: the runner of the JDK's tools, the parser of
// jstat's tables and the figures as jstat prints them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::watcher::triggers::jvm {

/// A jstat table: column name to value, from one header line and one value line.
using JStatTable = std::map<std::string, double>;

/// Parses jstat's output for the given option. Only the first two lines count: the column names
/// and their values, each split at runs of whitespace. A value that is no number is logged as
/// "Can't parse float32 ..." and counts as 0. Empty output gives an empty table; a different
/// number of names and values is an error that lists both.
[[nodiscard]] util::Result<JStatTable> ParseJStat(std::string_view option, std::string_view output);

/// Returns a byte count as jstat prints it in KiB: the count over 1024 with one decimal, a tie
/// rounded to the even tenth ("0.2" for 256 bytes, "0.8" for 768).
[[nodiscard]] std::string JStatKiB(std::int64_t bytes);

/// The longest one jstat run of a reading may take; then its process group is ended and the
/// reading fails.
constexpr std::chrono::seconds JStatTimeLimit{10};

/// Returns a figure as jstat prints it, read at single precision (the tool's own), a leading "+"
/// allowed; a figure too small for single precision reads as 0 or a subnormal. Nothing for a
/// text that is no number or a figure too large to hold.
[[nodiscard]] std::optional<double> ParseJStatFigure(std::string_view piece);

/// Runs the JDK tool `name` from "<JavaSdkHome>/bin" with args, without a shell, waiting for it
/// at most timeLimit (zero: no limit), and returns its standard output and standard error
/// together. Fails when name is empty, or with Errno ENOENT when the JDK home is empty or files
/// tells that no such file exists (when that cannot be told, the run itself reports what is wrong).
/// A run that fails (does not start or exits non-zero) is logged, with a hint to run as the
/// process's owner when the tool could not attach, and its output is still returned as a success.
/// With stop set, a stop request ends the tool's process group at once (terminate, kill 5 s later)
/// and the run fails (Errno ECANCELED); a run past its limit is ended the same way and fails
/// (ETIMEDOUT).
[[nodiscard]] util::Result<std::string> executeJavaBinary(
    const processlocator::VarnProcess& process, std::string_view name,
    const std::vector<std::string>& args, platform::CommandRunner& runner,
    const platform::FileView& files, platform::StopRequests* stop = nullptr,
    std::chrono::milliseconds timeLimit = std::chrono::milliseconds(0));

/// Runs "jstat <option> <pid>" of process's JDK (executeJavaBinary, within JStatTimeLimit, ended
/// by stop) and parses its table (ParseJStat). Fails as either does.
[[nodiscard]] util::Result<JStatTable> RunJStat(const processlocator::VarnProcess& process,
                                                std::string_view option,
                                                platform::CommandRunner& runner,
                                                const platform::FileView& files,
                                                platform::StopRequests* stop);

}  // namespace trevlin::watcher::triggers::jvm
