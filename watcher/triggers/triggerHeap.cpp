// The heap trigger's check, its two sources (the performance-data file and jstat), the jstat
// table parser and the JDK tool runner.
#include "watcher/triggers/triggerHeap.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/triggers/sameUser.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

namespace {

// jstat prints single-precision figures; reading them at that precision keeps the values the
// same as the tool's own arithmetic would see them.
std::optional<double> parseFloat32(std::string_view piece) {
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

std::vector<std::string> words(std::string_view line) {
    const std::string_view trimmed = util::Trim(line);
    if (trimmed.empty()) {
        return {};
    }
    return util::SplitWhitespace(trimmed);
}

double column(const JStatTable& table, const std::string& name) {
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

double heapMaxsize(const JStatTable& table) {
    const double youngMax = column(table, "NGCMX");
    const double oldMax = column(table, "OGCMX");
    // Region-based collectors (G1) have no fixed generation sizes: each generation reports the
    // whole heap as its maximum and 0 as its minimum. Adding them would double the heap.
    if (youngMax == oldMax && column(table, "NGCMN") == 0 && column(table, "OGCMN") == 0) {
        return youngMax;
    }
    return youngMax + oldMax;
}

double heapUsed(const JStatTable& table) { return column(table, "EU") + column(table, "OU"); }

/// Why figures read from another user's file cannot be a heap: a figure below 0, a maximum heap
/// of 0, more used than the maximum. Empty when they can.
std::string heapFiguresFault(const JStatTable& table) {
    for (const char* name : {"NGCMX", "OGCMX", "EU", "OU"}) {
        if (const double figure = column(table, name); !(figure >= 0)) {
            return fmt::format("{} is {:f}, below 0", name, figure);
        }
    }
    const double max = heapMaxsize(table);
    const double used = heapUsed(table);
    if (!(max > 0)) {
        return "the maximum heap is 0";
    }
    if (used > max) {
        return fmt::format("{:f} used is above the maximum heap of {:f}", used, max);
    }
    return {};
}

// The counters that jstat prints in the heap check's columns.
constexpr std::pair<const char*, const char*> heapCounters[] = {
    {"NGCMN", "sun.gc.generation.0.minCapacity"}, {"NGCMX", "sun.gc.generation.0.maxCapacity"},
    {"OGCMN", "sun.gc.generation.1.minCapacity"}, {"OGCMX", "sun.gc.generation.1.maxCapacity"},
    {"EU", "sun.gc.generation.0.space.0.used"},   {"OU", "sun.gc.generation.1.space.0.used"},
};

}  // namespace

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

util::Result<JStatTable> HeapColumns(const jvm::PerfData& data) {
    JStatTable table;
    for (const auto& [name, counter] : heapCounters) {
        const auto bytes = data.Counter(counter);
        if (!bytes) {
            return util::Fail(fmt::format("no counter {}", counter));
        }
        // Through the printed figure, as jstat's reader sees it: under G1 the minima of a few
        // bytes must read as 0 and the maxima, a few bytes apart, as one figure.
        table[name] = parseFloat32(JStatKiB(*bytes)).value_or(0);
    }
    return table;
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
        const auto value = parseFloat32(piece);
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
                                            platform::StopRequests* stop) {
    if (name.empty()) {
        return util::Fail("empty binary name");
    }
    if (process.JavaSdkHome.empty()) {
        return util::Fail(fmt::format("can't get execute {} without Java JDK home", name));
    }
    std::string program = std::filesystem::path(process.JavaSdkHome + "/bin/" + std::string(name))
                              .lexically_normal()
                              .string();
    // Only a definite "no such file" stops here; when existence cannot be told, the run itself
    // reports what is wrong.
    if (!files.MayExist(program)) {
        return util::Fail(
            fmt::format("can't find {} Java JDK home {}", program, process.JavaSdkHome));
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
    platform::RunOutcome outcome = runner.Run(request);
    if (outcome.Ending == platform::RunEnding::Stopped) {
        return util::Fail(fmt::format("{} was stopped: the watch was asked to stop", program));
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

HeapTrigger::HeapTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                         const processlocator::VarnProcess& varnProcess,
                         platform::ProcessFacts& processFacts,
                         platform::CommandRunner& commandRunner, const platform::FileView& ownTree)
    : Percentage(percentage),
      Operator(op),
      Pid(pid),
      VarnProcess(varnProcess),
      facts(processFacts),
      runner(commandRunner),
      files(ownTree),
      file(processFacts) {}

bool HeapTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for heap trigger", Symbol(Operator));
        return false;
    }
    // The superuser reads any runtime's file; anyone else, and jstat in any case, needs to be
    // the runtime's own user.
    const bool superuser = facts.Superuser();
    if (!superuser && !runsAsOwner(facts, VarnProcess.Owner, "Heap")) {
        return false;
    }
    double max = 0;
    double used = 0;
    if (const auto table = file.Take(VarnProcess.Pid, HeapColumns)) {
        if (announced != Source::File) {
            log::Debug("HeapTrigger PID {} reads the heap from {}", Pid, file.Path());
            announced = Source::File;
        }
        if (const std::string fault = heapFiguresFault(*table); !fault.empty()) {
            log::Error("HeapTrigger PID {} read no heap figures from {}: {}", Pid, file.Path(),
                       fault);
            return false;
        }
        max = heapMaxsize(*table);
        used = heapUsed(*table);
    } else if (VarnProcess.OtherMountNamespace) {
        // The jstat at the JDK home's path would be the container's own program, run here with
        // this tool's rights, or whatever this machine happens to hold at that path.
        if (announced != Source::Unavailable) {
            log::Error(
                "HeapTrigger PID {} has no heap figures: {}; jstat is not run for a runtime "
                "in another mount namespace",
                Pid, table.error());
            announced = Source::Unavailable;
        }
        return false;
    } else {
        if (announced != Source::JStat) {
            log::Debug("HeapTrigger PID {} reads the heap with jstat: {}", Pid, table.error());
            announced = Source::JStat;
        }
        if (superuser && !runsAsOwner(facts, VarnProcess.Owner, "Heap")) {
            return false;
        }
        // Both readings are taken, so a failure of either run is logged on every check.
        const auto maxRead = getHeapMaxsize();
        const auto usedRead = getHeapUsed();
        // A run that failed has said so (executeJavaBinary); a tool that is missing is the
        // JDK home's business, said by discovery.
        if (!maxRead || !usedRead) {
            return false;
        }
        max = *maxRead;
        used = *usedRead;
        if (!(max > 0) || !(used >= 0) || used > max) {
            log::Error("HeapTrigger PID {} read no heap figures from jstat: used {:f} of {:f}", Pid,
                       used, max);
            return false;
        }
    }
    const double ratio = used / max;
    const double target = static_cast<double>(Percentage) / 100.0;
    log::Debug("HeapTrigger Max {:f}. Used {:f}, Ratio {:f}, Target {} {:f}", max, used, ratio,
               Symbol(Operator), target);
    if (!std::isnan(ratio)) {
        last = Reading{PercentText(ratio * 100.0), LimitText(Operator, Percentage, "%"), {}};
    }
    return Holds(Operator, ratio, target);
}

util::Result<double> HeapTrigger::getHeapMaxsize() {
    return getJStat("-gccapacity").map([](const JStatTable& table) { return heapMaxsize(table); });
}

util::Result<double> HeapTrigger::getHeapUsed() {
    return getJStat("-gc").map([](const JStatTable& table) { return heapUsed(table); });
}

util::Result<JStatTable> HeapTrigger::getJStat(std::string_view option) {
    const auto output = executeJavaBinary(
        VarnProcess, "jstat", {std::string(option), std::to_string(VarnProcess.Pid)}, runner, files,
        context != nullptr ? context->Stop : nullptr);
    if (!output) {
        return tl::unexpected(output.error());
    }
    return ParseJStat(option, *output);
}

util::Result<void> HeapTrigger::Prepare(const WatchContext& watchContext) {
    context = &watchContext;
    return {};
}

std::string HeapTrigger::ToArg() const {
    return fmt::format("heap{}{}", Symbol(Operator), Percentage);
}

std::string HeapTrigger::ToString() const {
    return fmt::format("When heap size ({}) for PID {} is {} {}%", VarnProcess.JavaVersion, Pid,
                       Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
