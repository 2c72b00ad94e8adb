// The words of a runtime's end and the places of what it left.
#include "watcher/postMortem.hpp"

#include <fmt/format.h>

#include <array>

#include "util/text.hpp"

namespace trevlin::watcher {
namespace {

// Turns what is known of a runtime's end into text and candidate paths, without touching the disk
// itself. EndHow picks one phrase from the facts. CrashLogPlaces and HeapDumpPlaces read the JVM's
// flags through JvmFlagValue, fill in the process id, then make the path absolute. CrashLogSection
// wraps a log already read and escapes it line by line. In the filling, "%%" is consumed as a
// pair, so "/d/%%p_%p.log" for pid 42 gives "/d/%p_42.log", and a lone "%" stays as it is.
std::string fillPid(std::string_view value, std::int32_t pid) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == 'p') {
            out += std::to_string(pid);
            ++i;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

// A relative path stays relative when the working directory is not known, so the result is
// absolute only if one of the two is. With "/srv" the path "logs/e.log" becomes "/srv/logs/e.log".
std::string absolute(const std::string& path, const std::string& workingDirectory) {
    if (path.starts_with("/") || workingDirectory.empty()) {
        return path;
    }
    return workingDirectory + "/" + path;
}

// Line breaks and tabs are the log's own layout; every other control character is escaped.
std::string escapeKeepingLines(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    // The bound includes the size itself: after a final line break from equals the size, the last
    // piece is empty, and the loop ends through the break below. "a\n" thus comes out as "a\n",
    // with no line added or lost.
    while (from <= text.size()) {
        const auto end = text.find('\n', from);
        const std::string_view line =
            text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        std::size_t piece = 0;
        while (piece <= line.size()) {
            const auto tab = line.find('\t', piece);
            out += util::EscapeControls(line.substr(
                piece, tab == std::string_view::npos ? std::string_view::npos : tab - piece));
            if (tab == std::string_view::npos) {
                break;
            }
            out += '\t';
            piece = tab + 1;
        }
        if (end == std::string_view::npos) {
            break;
        }
        out += '\n';
        from = end + 1;
    }
    return out;
}

}  // namespace

std::string SignalName(int number) {
    // The index is the signal number in Linux's numbering on x86 and ARM, so the order must not
    // change. Slot 0 only fills the place, as the test below lets no 0 through.
    static constexpr std::array<std::string_view, 32> names = {
        "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
    if (number > 0 && static_cast<std::size_t>(number) < names.size()) {
        return std::string(names[static_cast<std::size_t>(number)]);
    }
    return fmt::format("signal {}", number);
}

// The order of the tests is the order of precedence. A JVM that crashes usually ends itself with
// SIGABRT, so the crash log is asked for before the exit; otherwise the phrase would name only the
// signal. The memory limit is divided in whole MiB: 268435456 bytes read as 256, and a fraction is
// dropped.
std::string EndHow(const EndFacts& facts) {
    if (facts.KilledForMemory) {
        return fmt::format("killed by the out-of-memory killer of memory group {} (limit {} MiB)",
                           util::EscapeControls(facts.Group), facts.Limit / (1024 * 1024));
    }
    if (facts.CrashLog) {
        return fmt::format("crashed; its crash log {} follows",
                           util::EscapeControls(*facts.CrashLog));
    }
    if (facts.Exit) {
        if (facts.Exit->Signalled) {
            return fmt::format("killed by signal {} ({})", facts.Exit->Code,
                               SignalName(facts.Exit->Code));
        }
        return fmt::format("exited with status {}", facts.Exit->Code);
    }
    return fmt::format("ended; how is not known ({})",
                       facts.Unknown.empty() ? "no news of its end came" : facts.Unknown);
}

// The loop runs on after a match so that a repeated flag yields its last value. "-XX:ErrorFile="
// with nothing behind it gives an empty string, not nothing; both callers here treat that as if
// the flag were not set.
std::optional<std::string> JvmFlagValue(std::string_view commandLine, std::string_view name) {
    std::optional<std::string> found;
    const std::string prefix = fmt::format("-XX:{}=", name);
    for (const auto& word : util::Split(commandLine, " ")) {
        if (word.starts_with(prefix)) {
            found = word.substr(prefix.size());
        }
    }
    return found;
}

std::vector<std::string> CrashLogPlaces(std::string_view commandLine, std::int32_t pid,
                                        const std::string& workingDirectory) {
    // A path set by the flag is the only place returned; the working directory and /tmp are then
    // not offered.
    if (const auto file = JvmFlagValue(commandLine, "ErrorFile"); file && !file->empty()) {
        return {absolute(fillPid(*file, pid), workingDirectory)};
    }
    const std::string name = fmt::format("hs_err_pid{}.log", pid);
    std::vector<std::string> places;
    if (!workingDirectory.empty()) {
        places.push_back(workingDirectory + "/" + name);
    }
    places.push_back("/tmp/" + name);
    return places;
}

std::vector<std::string> HeapDumpPlaces(std::string_view commandLine, std::int32_t pid,
                                        const std::string& workingDirectory) {
    const std::string name = fmt::format("java_pid{}.hprof", pid);
    if (const auto path = JvmFlagValue(commandLine, "HeapDumpPath"); path && !path->empty()) {
        const std::string filled = absolute(fillPid(*path, pid), workingDirectory);
        // The text alone can't tell a file from a directory, so both readings are returned, the
        // file first: "/dumps" for pid 42 gives "/dumps" and "/dumps/java_pid42.hprof".
        return {filled, filled + "/" + name};
    }
    if (workingDirectory.empty()) {
        return {};
    }
    return {workingDirectory + "/" + name};
}

std::string CrashLogSection(const std::string& path, const std::string& text, std::uint64_t size) {
    std::string out =
        fmt::format("[trevlin] Crash log {} ({} bytes):\n", util::EscapeControls(path), size);
    out += escapeKeepingLines(text);
    // Makes the next line start on its own. An empty text adds nothing here, since the title
    // already ends with a line break.
    if (!out.ends_with("\n")) {
        out += "\n";
    }
    // Both numbers count bytes of the log as read, before escaping, which may have made the copy
    // above longer.
    if (size > text.size()) {
        out += fmt::format("[trevlin] Crash log cut after {} of {} bytes\n", text.size(), size);
    }
    return out;
}

}  // namespace trevlin::watcher
