// Selectors, pid files and the choice of runtimes they make.
#include "processlocator/selector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "util/text.hpp"

namespace trevlin::processlocator {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Selector::Description() const {
    switch (Kind) {
        case SelectorKind::Pid:
            return fmt::format("whose pid is {}", Pid);
        case SelectorKind::PidFile:
            return fmt::format("whose pid is in {}", util::EscapeControls(Text));
        case SelectorKind::Match:
            return fmt::format("that matches {}", util::EscapeControls(util::Quote(Text)));
    }
    return {};
}

util::Result<std::int32_t> ParsePidText(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && isSpace(digits.front())) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && isSpace(digits.back())) {
        digits.remove_suffix(1);
    }
    std::int32_t pid = 0;
    // from_chars alone would take a sign; only digits make a pid here.
    const bool allDigits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (allDigits) {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error == std::errc() && end == digits.data() + digits.size() && pid > 0) {
            return pid;
        }
    }
    // Quote leaves the C1 controls of UTF-8 as they are; a terminal would act on them.
    return util::Fail(fmt::format("holds no pid: {}", util::EscapeControls(util::Quote(text))));
}

namespace {

/// Whoever may write a pid file, or put another file or a link under its name, chooses the
/// process a watch acts on. Run as the superuser, a watch takes the pid only from a file that
/// nobody but root and the named process's own user could have written or replaced.
util::Result<void> checkWriter(const std::string& shown, const platform::OwnedText& file,
                               std::int32_t pid, platform::ProcessFacts& processes) {
    if (!processes.Superuser()) {
        return {};
    }
    const auto refuse = [&](const std::string& why) -> util::Result<void> {
        return util::Fail(fmt::format(
            "pid file {} {}, and a watch run as root takes no pid from it", shown, why));
    };
    if (file.WorldWritable) {
        return refuse("may be written by every user");
    }
    if (file.GroupWritable) {
        return refuse("may be written by its group");
    }
    if (!file.LinkAt.empty()) {
        return refuse(fmt::format("is reached through the symbolic link {}",
                                  util::EscapeControls(file.LinkAt)));
    }
    const auto named = processes.Identity(pid);
    // A pid that names no process names no runtime either.
    if (!named) {
        return {};
    }
    const auto trusted = [&](std::uint32_t owner) { return owner == 0 || owner == named->Uid; };
    if (!trusted(file.Owner)) {
        return util::Fail(fmt::format(
            "pid file {} belongs to uid {}, neither root nor the user of process {} (uid {}), and "
            "a watch run as root takes a pid only from them",
            shown, file.Owner, pid, named->Uid));
    }
    for (std::size_t i = 0; i < file.Steps.size(); ++i) {
        const platform::PathStep& step = file.Steps[i];
        const std::string dir = util::EscapeControls(step.Path);
        if (!trusted(step.Owner)) {
            return refuse(
                fmt::format("is in the directory {} of uid {}, neither root nor the user of "
                            "process {} (uid {})",
                            dir, step.Owner, pid, named->Uid));
        }
        // In a sticky directory others may add entries but not replace ours: a directory of
        // root's or the runtime's user below it is safe, a file right in it may be anybody's
        // leftover or a name taken first.
        const bool nextIsDirectory = i + 1 < file.Steps.size();
        if (step.OthersWrite && !(step.Sticky && nextIsDirectory)) {
            return refuse(step.Sticky ? fmt::format("is right in {}, which every user may write "
                                                    "into",
                                                    dir)
                                      : fmt::format("is in the directory {}, which other users "
                                                    "may write",
                                                    dir));
        }
    }
    if (file.ModifiedNanos > 0) {
        const auto started = processes.StartedNanos(pid);
        if (started && *started > file.ModifiedNanos) {
            return refuse(fmt::format(
                "was last written before process {} started, so its pid may have been used again",
                pid));
        }
    }
    return {};
}

}  // namespace

util::Result<std::int32_t> ReadPidFile(const platform::FileView& files,
                                       platform::ProcessFacts& processes, const std::string& path) {
    const std::string shown = util::EscapeControls(path);
    // One byte more than a pid file may hold tells a file that is too long from one that fits.
    auto file = files.ReadOwnedFile(path, MaxPidFileBytes + 1);
    if (!file) {
        return tl::unexpected(util::Wrap("pid file", file.error()));
    }
    const std::string& text = file->Text;
    if (text.size() > MaxPidFileBytes) {
        return util::Fail(
            fmt::format("pid file {} holds more than {} bytes, which no pid file does", shown,
                        MaxPidFileBytes));
    }
    auto pid = ParsePidText(text);
    if (!pid) {
        return util::Fail(fmt::format("pid file {} {}", shown, pid.error().Message));
    }
    if (auto trusted = checkWriter(shown, *file, *pid, processes); !trusted) {
        return tl::unexpected(trusted.error());
    }
    return pid;
}

util::Result<void> CheckRuntimeUser(const Selector& selector, platform::ProcessFacts& processes,
                                    std::int32_t pid) {
    if (selector.User.empty()) {
        return {};
    }
    const auto wanted = processes.UserId(selector.User);
    if (!wanted) {
        return tl::unexpected(wanted.error());
    }
    const auto identity = processes.Identity(pid);
    if (!identity) {
        return tl::unexpected(
            util::Wrap(fmt::format("the user of process {}", pid), identity.error()));
    }
    if (identity->Uid == *wanted) {
        return {};
    }
    const std::string owner = processes.Owner(pid).value_or(std::to_string(identity->Uid));
    return util::Fail(fmt::format("process {} runs as {}, not as {}", pid,
                                  util::EscapeControls(owner),
                                  util::EscapeControls(selector.User)));
}

std::string UserOf(platform::ProcessFacts& processes, const VarnProcess& runtime) {
    const auto identity = processes.Identity(runtime.Pid);
    if (!identity) {
        return runtime.Owner;
    }
    const auto byName = processes.UserId(runtime.Owner);
    return byName && *byName == identity->Uid ? runtime.Owner : std::to_string(identity->Uid);
}

bool IsRuntimeCommandLine(std::string_view commandLine) {
    return commandLine.find("java") != std::string_view::npos &&
           commandLine.find("-Dvarn.home") != std::string_view::npos;
}

std::vector<VarnProcess> RuntimeCommandLines(platform::ProcessFacts& processes) {
    std::vector<VarnProcess> runtimes;
    const auto pids = processes.ListPids();
    if (!pids) {
        return runtimes;
    }
    for (const std::int32_t pid : *pids) {
        auto cmd = processes.CommandLine(pid);
        if (cmd && IsRuntimeCommandLine(*cmd)) {
            VarnProcess runtime;
            runtime.Pid = pid;
            runtime.Cmd = std::move(*cmd);
            runtime.JavaExec = processes.ExecutablePath(pid).value_or("");
            runtimes.push_back(std::move(runtime));
        }
    }
    return runtimes;
}

util::Result<std::vector<std::int32_t>> SelectRuntimes(const Selector& selector,
                                                       const std::vector<VarnProcess>& runtimes,
                                                       const platform::FileView& files,
                                                       platform::ProcessFacts& processes,
                                                       std::string_view ownProgram) {
    std::vector<std::int32_t> selected;
    if (selector.Kind == SelectorKind::Match) {
        std::optional<util::Error> otherUser;
        for (const VarnProcess& runtime : runtimes) {
            // The text is on this tool's own command line too, and discovery takes any command
            // line with "java" and "-Dvarn.home" in it for a runtime's.
            const bool self = !ownProgram.empty() && runtime.JavaExec == ownProgram;
            if (self || runtime.Cmd.find(selector.Text) == std::string::npos) {
                continue;
            }
            // Any user can start a process whose command line holds the text: another user's
            // one is no candidate at all, or it would keep the wanted one from being taken.
            if (auto user = CheckRuntimeUser(selector, processes, runtime.Pid); !user) {
                if (!otherUser) {
                    otherUser = user.error();
                }
                continue;
            }
            selected.push_back(runtime.Pid);
        }
        if (selected.empty() && otherUser) {
            return tl::unexpected(*otherUser);
        }
        return selected;
    }
    std::int32_t pid = selector.Pid;
    if (selector.Kind == SelectorKind::PidFile) {
        auto read = ReadPidFile(files, processes, selector.Text);
        if (!read) {
            return tl::unexpected(read.error());
        }
        pid = *read;
    }
    for (const VarnProcess& runtime : runtimes) {
        if (runtime.Pid == pid) {
            if (auto user = CheckRuntimeUser(selector, processes, pid); !user) {
                return tl::unexpected(user.error());
            }
            selected.push_back(pid);
            // Discovery lists a process once.
            break;
        }
    }
    return selected;
}

std::string SeveralMatches(std::string_view text, std::vector<std::int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    std::string listed;
    for (const std::int32_t pid : pids) {
        listed += (listed.empty() ? "" : ", ") + std::to_string(pid);
    }
    return fmt::format("{} runtimes match {}: {}", pids.size(),
                       util::EscapeControls(util::Quote(text)), listed);
}

}  // namespace trevlin::processlocator
