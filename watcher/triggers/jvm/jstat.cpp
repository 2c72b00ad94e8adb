// The jstat table parser, the KiB figures as jstat prints them and the JDK tool runner.
#include "watcher/triggers/jvm/jstat.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers::jvm {

namespace log = util::log;

namespace {

std::vector<std::string> words(std::string_view line) {
    const std::string_view trimmed = util::Trim(line);
    if (trimmed.empty()) {
        return {};
    }
    return util::SplitWhitespace(trimmed);
}

}  // namespace

// jstat prints single-precision figures; reading them at that precision keeps the values the
// same as the tool's own arithmetic would see them.
std::optional<double> ParseJStatFigure(std::string_view piece) {
    if (piece.size() > 1 && piece[0] == '+' && piece[1] != '+' && piece[1] != '-') {
        piece.remove_prefix(1);  // from_chars takes no leading plus sign
    }
    float value = 0;
    const char* end = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || ptr != end) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too small for single precision is a valid figure that reads as 0 (or a subnormal);
        // only one too large to hold does not parse.
        const std::string text(piece);
        const float near = std::strtof(text.c_str(), nullptr);
        if (!std::isfinite(near)) {
            return std::nullopt;
        }
        return static_cast<double>(near);
    }
    if (ec != std::errc{}) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

std::string JStatKiB(std::int64_t bytes) {
    // jstat divides in double precision, which holds any count below 2^53 exactly and rounds a
    // larger one to the nearest double; dividing that by 1024 is exact. Its magnitude is at most
    // 2^63, which an unsigned 64-bit integer holds.
    const double asDouble = static_cast<double>(bytes);
    const bool negative = asDouble < 0;
    const auto magnitude = static_cast<std::uint64_t>(negative ? -asDouble : asDouble);
    // Tenths of a KiB in integers, so that the ties (.25 and .75) are seen as exact ties.
    std::uint64_t tenths = magnitude / 1024 * 10;
    const std::uint64_t rest = magnitude % 1024 * 10;
    tenths += rest / 1024;
    const std::uint64_t remainder = rest % 1024;
    if (remainder > 512 || (remainder == 512 && tenths % 2 == 1)) {
        ++tenths;
    }
    return fmt::format("{}{}.{}", negative ? "-" : "", tenths / 10, tenths % 10);
}

util::Result<JStatTable> ParseJStat(std::string_view option, std::string_view output) {
    // Lines end at a line feed, a carriage return before it dropped; a last line may lack one.
    std::vector<std::string_view> lines;
    while (!output.empty() && lines.size() < 2) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    }
    const std::vector<std::string> names =
        lines.empty() ? std::vector<std::string>{} : words(lines[0]);
    const std::vector<std::string> pieces =
        lines.size() < 2 ? std::vector<std::string>{} : words(lines[1]);

    std::vector<double> values;
    values.reserve(pieces.size());
    for (const auto& piece : pieces) {
        const auto value = ParseJStatFigure(piece);
        if (!value) {
            log::Error("Can't parse float32 {}", piece);
        }
        values.push_back(value.value_or(0));
    }

    if (names.size() != values.size()) {
        std::vector<std::string> shown;
        shown.reserve(values.size());
        for (const double v : values) {
            shown.push_back(fmt::format("{}", v));
        }
        return util::Fail(fmt::format("can't parse jstat {}\n{}: {}\n{}: {}", option, names.size(),
                                      util::FormatList(names), values.size(),
                                      util::FormatList(shown)));
    }
    JStatTable table;
    for (std::size_t i = 0; i < names.size(); ++i) {
        table[names[i]] = values[i];
    }
    return table;
}

util::Result<std::string> executeJavaBinary(const processlocator::VarnProcess& process,
                                            std::string_view name,
                                            const std::vector<std::string>& args,
                                            platform::CommandRunner& runner,
                                            const platform::FileView& files,
                                            platform::StopRequests* stop,
                                            std::chrono::milliseconds timeLimit) {
    if (name.empty()) {
        return util::Fail("empty binary name");
    }
    if (process.JavaSdkHome.empty()) {
        return util::Fail(fmt::format("can't get execute {} without Java JDK home", name), ENOENT);
    }
    std::string program = std::filesystem::path(process.JavaSdkHome + "/bin/" + std::string(name))
                              .lexically_normal()
                              .string();
    // Only a definite "no such file" stops here; when existence cannot be told, the run itself
    // reports what is wrong.
    if (!files.MayExist(program)) {
        return util::Fail(
            fmt::format("can't find {} Java JDK home {}", program, process.JavaSdkHome), ENOENT);
    }

    platform::RunRequest request;
    request.Program = program;
    request.Args.emplace_back(name);
    request.Args.insert(request.Args.end(), args.begin(), args.end());
    request.Capture = platform::Capture::Combined;
    // A stop never waits for the tool: its group is told to end at once, and what it said is
    // no reading.
    request.Stop = stop;
    request.StopGrace = std::chrono::milliseconds(0);
    // A tool that hangs (a runtime that never answers the attach) must not hold up the checks.
    request.TimeLimit = timeLimit;
    platform::RunOutcome outcome = runner.Run(request);
    if (outcome.Ending == platform::RunEnding::Stopped) {
        return util::Fail(fmt::format("{} was stopped: the watch was asked to stop", program),
                          ECANCELED);
    }
    if (outcome.Ending == platform::RunEnding::TimedOut) {
        return util::Fail(fmt::format("{} {} did not end within {} ms and was stopped", program,
                                      util::FormatList(request.Args), timeLimit.count()),
                          ETIMEDOUT);
    }
    if (outcome.Failure) {
        std::string text = outcome.Output;
        if (text.find("Could not attach") != std::string::npos) {
            text += fmt::format(", try running trevlin with user `{}`", process.Owner);
        }
        log::Error("Error on {} {}, {}", program, util::FormatList(request.Args), text);
    }
    return std::move(outcome.Output);
}

util::Result<JStatTable> RunJStat(const processlocator::VarnProcess& process,
                                  std::string_view option, platform::CommandRunner& runner,
                                  const platform::FileView& files, platform::StopRequests* stop) {
    const auto output =
        executeJavaBinary(process, "jstat", {std::string(option), std::to_string(process.Pid)},
                          runner, files, stop, JStatTimeLimit);
    if (!output) {
        return tl::unexpected(output.error());
    }
    return ParseJStat(option, *output);
}

}  // namespace trevlin::watcher::triggers::jvm
