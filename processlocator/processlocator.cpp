// Discovery of the running runtimes and the steps that describe each one. Paths use "/", which
// is also this platform's separator, so no separator replacement is needed.
#include "processlocator/processlocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "processlocator/detail.hpp"
#include "processlocator/paths.hpp"
#include "processlocator/versionQueries.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace trevlin::processlocator {
namespace detail {
namespace {

constexpr std::string_view homeFlag = "-Dvarn.home";
constexpr std::string_view eePrefix = "varn-module-boot-ee-";
constexpr std::string_view gwPrefix = "varn-module-boot-gw-";

// Matches "." (any one character, a whole UTF-8 character or an invalid byte) at i; returns the
// position after it or npos.
std::size_t anyChar(std::string_view text, std::size_t i) {
    if (i >= text.size()) {
        return std::string_view::npos;
    }
    return i + util::CharacterLength(text, i);
}

bool versionDigit(char c) { return (c >= '0' && c <= '9') || c == '_'; }

// The leftmost match of 1.[78].[0-9_]+ in text, or empty text.
std::string findJavaVersion(std::string_view text) {
    for (std::size_t start = text.find('1'); start != std::string_view::npos;
         start = text.find('1', start + 1)) {
        std::size_t i = anyChar(text, start + 1);
        if (i == std::string_view::npos || i >= text.size() || (text[i] != '7' && text[i] != '8')) {
            continue;
        }
        i = anyChar(text, i + 1);
        if (i == std::string_view::npos || i >= text.size() || !versionDigit(text[i])) {
            continue;
        }
        while (i < text.size() && versionDigit(text[i])) {
            ++i;
        }
        return std::string(text.substr(start, i - start));
    }
    return {};
}

}  // namespace

util::Result<std::string> getVarnHome(std::string_view cmd) {
    for (const auto& rawWord : util::Split(cmd, " ")) {
        const std::string_view word = util::Trim(rawWord);
        if (word.find(homeFlag) == std::string_view::npos) {
            continue;
        }
        const auto pieces = util::Split(word, "=");
        if (pieces.size() < 2) {
            // The flag without "=" carries no value; a later word may still name the home.
            continue;
        }
        std::string_view value = pieces[1];
        if (!value.empty() && value.back() == '"') {
            value.remove_suffix(1);
        }
        if (!value.empty() && value.front() == '"') {
            value.remove_prefix(1);
        }
        return std::string(value);
    }
    return util::Fail(fmt::format("Error infering VARN_HOME from {}", cmd));
}

util::Result<std::string> getVarnVersion(std::string_view home, const platform::FileView& files) {
    const std::string dir = std::string(home) + "/lib/boot";
    const auto matches = MatchNames(dir, "varn-module-boot-*.jar", files);
    std::vector<std::string> shown;
    for (const auto& match : matches) {
        shown.push_back(util::EscapeControls(match));
    }
    util::log::Debug("Found varn-module-boot-ee-*.jar files {}\n", util::FormatList(shown));
    for (const auto& match : matches) {
        const std::string name = util::ToLower(match.substr(match.rfind('/') + 1));
        if (name.rfind(eePrefix, 0) == 0) {
            return util::ReplaceFirst(util::ReplaceFirst(name, eePrefix, "", 1), ".jar", "", 1);
        }
        if (name.rfind(gwPrefix, 0) == 0) {
            return util::ReplaceFirst(util::ReplaceFirst(name, "varn-module-boot-", "", 1), ".jar",
                                      "", 1);
        }
    }
    return util::Fail(fmt::format(
        "Couldn't find varn-module-boot-ee-*.jar in {} to determinate the version", home));
}

util::Result<std::int64_t> countApplicationsRunning(std::string_view home,
                                                    const platform::FileView& files) {
    if (home.empty()) {
        return util::Fail("Varn home is required");
    }
    // The home is taken literally (never as a wildcard pattern), so the pattern cannot be
    // malformed and the only wildcard is the one in the anchor name.
    const std::string pattern = CleanPath(std::string(home) + "/apps/*-anchor.txt");
    const auto slash = pattern.rfind('/');
    return static_cast<std::int64_t>(
        MatchNames(pattern.substr(0, slash), pattern.substr(slash + 1), files).size());
}

std::string inferJavaExe(std::string_view cmd) {
    const auto space = cmd.find(' ');
    return std::string(util::Trim(cmd.substr(0, space)));
}

std::string getJavaHome(std::string_view javaExe) { return ParentDir(ParentDir(javaExe)); }

util::Result<std::string> inferJavaSdkHome(std::string_view javaHome,
                                           const platform::FileView& files) {
    const auto failure = [&] {
        return util::Fail(fmt::format(
            "Can't infer SDK patch from JAVA_HOME {}. Probably it's a JRE version", javaHome));
    };
    if (javaHome.empty()) {
        return failure();
    }
    std::string candidate(javaHome);
    std::string previous;
    bool first = true;
    while (first || candidate != previous) {
        if (files.MayExist(candidate + "/lib/tools.jar") ||
            files.MayExistUnlinked(candidate + "/bin/jstat")) {
            return candidate;
        }
        previous = std::exchange(candidate, ParentDir(candidate));
        first = false;
    }
    return failure();
}

platform::RunOutcome queryJavaVersion(platform::CommandRunner& runner, const std::string& program,
                                      const std::optional<platform::UserIdentity>& identity) {
    // The program is named by another user's command line: it runs with that user's rights, not
    // ours, and may neither hold up discovery nor fill its memory.
    platform::RunRequest request{
        program, {program, "-version"}, platform::Capture::StandardErrorOnly};
    request.Identity = identity;
    request.TimeLimit = versionQueryTimeLimit;
    request.OutputLimit = versionQueryOutputLimit;
    return runner.Run(request);
}

util::Result<std::string> javaVersionFrom(const platform::RunOutcome& run, std::string_view cmd) {
    if (run.Failure) {
        return util::Fail(fmt::format("Error infering JAVA_HOME from {}", cmd));
    }
    return findJavaVersion(run.Output);
}

util::Result<std::string> releaseJavaVersion(std::string_view release) {
    constexpr std::string_view key = "JAVA_VERSION=";
    for (const auto& rawLine : util::Split(release, "\n")) {
        const std::string_view line = util::Trim(rawLine);
        if (!line.starts_with(key)) {
            continue;
        }
        std::string_view value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return findJavaVersion(value);
    }
    return util::Fail("no JAVA_VERSION line");
}

util::Result<std::string> getJavaVersionFromRelease(std::string_view javaHome,
                                                    std::string_view sdkHome,
                                                    const platform::FileView& files) {
    std::vector<std::string> places;
    for (const std::string_view home : {javaHome, sdkHome}) {
        const std::string path = std::string(home) + "/release";
        if (!home.empty() && std::find(places.begin(), places.end(), path) == places.end()) {
            places.push_back(path);
        }
    }
    util::Error why{"no Java home"};
    for (const auto& path : places) {
        auto text = files.ReadFile(path, releaseFileLimit);
        if (!text) {
            why = text.error();
            continue;
        }
        auto version = releaseJavaVersion(*text);
        if (version) {
            return version;
        }
        why = util::Wrap(path, version.error());
    }
    return tl::unexpected(why);
}

util::Result<std::string> getJavaVersion(std::string_view cmd, platform::CommandRunner& runner,
                                         const std::optional<platform::UserIdentity>& identity) {
    return javaVersionFrom(queryJavaVersion(runner, inferJavaExe(cmd), identity), cmd);
}

}  // namespace detail

namespace {

/// A process that passed the runtime test, with what decides its "-version" query.
struct Candidate {
    std::int32_t Pid = 0;
    std::string Cmd;
    util::Result<std::string> Owner;
    /// The owner's identity, which its query runs with.
    util::Result<platform::UserIdentity> Identity;
    /// Its namespace pid and namespaces, when they could be read.
    util::Result<platform::NamespaceFacts> Namespaces;
    /// Index of its query in the run's list; none when the owner's identity is unknown or the
    /// runtime lives in another file system tree (then the program is not run at all).
    std::optional<std::size_t> Query;

    /// Whether its files are those of another tree than this tool's.
    [[nodiscard]] bool Contained() const { return Namespaces && Namespaces->OtherMountNamespace; }
};

/// The tree of a runtime whose own tree could not be opened: nothing is there.
class NoFiles final : public platform::FileView {
public:
    std::vector<std::string> MatchNames(const std::string&, std::string_view) const override {
        return {};
    }
    bool MayExist(const std::string&) const override { return false; }
    bool MayExistUnlinked(const std::string&) const override { return false; }
    util::Result<std::string> ReadFile(const std::string& path, std::size_t) const override {
        return util::Fail(
            fmt::format("reading {} failed: the runtime's files are out of reach", path));
    }
};

// Says which of this tool's namespaces the runtime is outside of, and its pid there.
void logNamespaces(std::int32_t pid, const platform::NamespaceFacts& ns) {
    if (!ns.OtherPidNamespace && !ns.OtherMountNamespace) {
        return;
    }
    const char* which = ns.OtherPidNamespace && ns.OtherMountNamespace ? "pid and mount"
                        : ns.OtherPidNamespace                         ? "pid"
                                                                       : "mount";
    util::log::Debug("Process {} runs in another {} namespace, as pid {} there", pid, which,
                     ns.NsPid);
}

/// What one "-version" query is asked with. Runtimes that agree on all of it share one run: the
/// same program file started with the same identity answers alike, whichever word (a path, a
/// link, a name on the search path) led to it. A word whose file is unknown stands for itself.
struct QueryKey {
    std::optional<platform::ProgramFile> File;
    std::string Program;  ///< empty when File is known
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    std::vector<std::uint32_t> Groups;

    auto operator<=>(const QueryKey&) const = default;
};

}  // namespace

util::Result<std::vector<VarnProcess>> DetectVarnProcesses(platform::ProcessFacts& processes,
                                                           platform::Host& host,
                                                           const platform::FileView& files,
                                                           platform::CommandRunner& runner) {
    std::vector<VarnProcess> found;
    auto pids = processes.ListPids();
    if (!pids) {
        return found;
    }
    // The machine's facts, read once for every record.
    const std::int64_t processors = host.ProcessorCount();
    const auto totalMemory = host.TotalMemoryBytes();

    // First the runtimes and their distinct queries, so that every query can start before the
    // slower description of the first runtime begins.
    std::vector<Candidate> candidates;
    std::vector<std::string> programs;  // the word each query runs, by query index
    std::map<QueryKey, std::size_t> keyIndex;
    std::map<std::string, std::optional<platform::ProgramFile>> located;
    for (const std::int32_t pid : *pids) {
        auto cmd = processes.CommandLine(pid);
        if (!cmd || cmd->find("java") == std::string::npos ||
            cmd->find(detail::homeFlag) == std::string::npos) {
            continue;
        }
        Candidate candidate{pid,
                            std::move(*cmd),
                            processes.Owner(pid),
                            processes.Identity(pid),
                            processes.Namespaces(pid),
                            std::nullopt};
        // A program named by a container's command line is the container's: it is never started
        // from here, where that path may name another program or none.
        if (candidate.Identity && !candidate.Contained()) {
            std::string program = detail::inferJavaExe(candidate.Cmd);
            auto [file, unseen] = located.try_emplace(program);
            if (unseen) {
                file->second = runner.Locate(program);
            }
            QueryKey key{file->second, file->second ? std::string() : program,
                         candidate.Identity->Uid, candidate.Identity->Gid,
                         candidate.Identity->Groups};
            const auto [at, added] = keyIndex.try_emplace(std::move(key), programs.size());
            if (added) {
                programs.push_back(std::move(program));
            }
            candidate.Query = at->second;
        }
        candidates.push_back(std::move(candidate));
    }

    std::vector<detail::ConcurrentQueries::Query> queries(programs.size());
    for (const auto& [key, index] : keyIndex) {
        queries[index] = [&runner, &key = key, &program = programs[index]] {
            return detail::queryJavaVersion(runner, program,
                                            platform::UserIdentity{key.Uid, key.Gid, key.Groups});
        };
    }
    detail::ConcurrentQueries versionRuns(std::move(queries));

    // The description, and with it every log line, stays on this thread in process order.
    for (Candidate& candidate : candidates) {
        const std::int32_t pid = candidate.Pid;
        VarnProcess p;
        p.Pid = pid;
        p.Cmd = std::move(candidate.Cmd);
        if (candidate.Namespaces) {
            p.NsPid = candidate.Namespaces->NsPid;
            p.OtherPidNamespace = candidate.Namespaces->OtherPidNamespace;
            p.OtherMountNamespace = candidate.Namespaces->OtherMountNamespace;
            logNamespaces(pid, *candidate.Namespaces);
        }

        // The paths on the command line and the executable path are the runtime's own; in
        // another tree they are looked up there, and shown as the runtime names them.
        static const NoFiles noFiles;
        std::unique_ptr<platform::FileView> ownTree;
        const platform::FileView* tree = &files;
        if (candidate.Contained()) {
            if (auto view = processes.OpenRootView(pid)) {
                ownTree = std::move(*view);
                tree = ownTree.get();
            } else {
                util::log::Debug("Files of process {} are out of reach: {}", pid, view.error());
                tree = &noFiles;
            }
        }

        auto exe = processes.ExecutablePath(pid);
        p.JavaExec = exe ? *exe : detail::inferJavaExe(p.Cmd);
        p.JavaHome = detail::getJavaHome(p.JavaExec);
        if (auto sdk = detail::inferJavaSdkHome(p.JavaHome, *tree)) {
            p.JavaSdkHome = *sdk;
        }

        if (auto home = detail::getVarnHome(p.Cmd)) {
            p.VarnHome = *home;
            if (auto version = detail::getVarnVersion(p.VarnHome, *tree)) {
                p.VarnVersion = *version;
            }
            if (auto apps = detail::countApplicationsRunning(p.VarnHome, *tree)) {
                p.AppsCount = *apps;
            }
        }

        if (candidate.Contained()) {
            if (auto version =
                    detail::getJavaVersionFromRelease(p.JavaHome, p.JavaSdkHome, *tree)) {
                p.JavaVersion = *version;
            } else {
                // The paths in the reason are the container's, named by whoever runs it.
                util::log::Debug("Java version of process {} not found: {}", pid,
                                 util::EscapeControls(version.error().Message));
            }
        } else if (!candidate.Query) {
            util::log::Debug("Java version of process {} not queried: its owner is unknown, {}",
                             pid, candidate.Identity.error());
        } else {
            const platform::RunOutcome& outcome = versionRuns.Outcome(*candidate.Query);
            if (outcome.Ending == platform::RunEnding::NotPermitted) {
                util::log::Debug("Java version of process {} not queried: {}", pid,
                                 outcome.Failure ? outcome.Failure->Message : "");
            } else if (outcome.Ending == platform::RunEnding::TimedOut) {
                util::log::Debug("Java version query of process {} stopped after {} seconds", pid,
                                 detail::versionQueryTimeLimit.count());
            } else if (outcome.OutputLeftOut > 0) {
                util::log::Debug("Java version query of process {}: {} bytes of output left out",
                                 pid, outcome.OutputLeftOut);
            }
            if (auto version = detail::javaVersionFrom(outcome, p.Cmd)) {
                p.JavaVersion = *version;
            }
        }

        if (auto memory = processes.Memory(pid)) {
            p.MemoryReserved = memory->Resident;
            p.MemoryVirtual = memory->Virtual;
        }
        p.CPUsCount = processors;
        if (totalMemory) {
            p.TotalMem = *totalMemory >> 20;
        }
        if (auto threads = processes.ThreadCount(pid)) {
            p.ThreadCount = *threads;
        }
        if (candidate.Owner) {
            p.Owner = *candidate.Owner;
        }
        if (auto user = processes.CurrentUser()) {
            p.CurrentUser = *user;
        }
        found.push_back(std::move(p));
    }
    return found;
}

}  // namespace trevlin::processlocator
