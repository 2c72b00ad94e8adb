// Discovery of the running runtimes and the steps that describe each one. Paths use "/", which
// is also this platform's separator, so no separator replacement is needed.
#include "processlocator/processlocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "processlocator/detail.hpp"
#include "processlocator/discoverySteps.hpp"
#include "processlocator/paths.hpp"
#include "processlocator/selector.hpp"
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

platform::RunRequest VersionQueryRequest(const std::string& program,
                                         const std::optional<platform::UserIdentity>& identity,
                                         std::chrono::milliseconds timeLimit) {
    // The program is named by another user's command line: it runs with that user's rights, not
    // ours, gets nothing of ours (environment, directory, descriptors), may neither hold up
    // discovery nor fill its memory, and leaves nothing running behind it.
    platform::RunRequest request{
        program, {program, "-version"}, platform::Capture::StandardErrorOnly};
    request.Identity = identity;
    request.MinimalEnvironment = true;
    // Emplaced: g++ 12 takes the assignment of a short literal for an overlapping copy.
    request.WorkingDirectory.emplace("/");
    request.Umask = 077;
    request.Contained = true;
    request.TimeLimit = timeLimit;
    // A version query needs no grace.
    request.KillDelay = std::chrono::milliseconds(0);
    request.OutputLimit = versionQueryOutputLimit;
    return request;
}

platform::RunOutcome queryJavaVersion(platform::CommandRunner& runner, const std::string& program,
                                      const std::optional<platform::UserIdentity>& identity) {
    return runner.Run(VersionQueryRequest(program, identity, versionQueryTimeLimit));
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

namespace detail {
namespace {

/// The tree of a runtime whose own tree could not be opened: nothing is there.
class NoFiles final : public platform::FileView {
public:
    platform::ListedNames MatchNames(const std::string&, std::string_view) const override {
        return {};
    }
    bool MayExist(const std::string&) const override { return false; }
    bool MayExistUnlinked(const std::string&) const override { return false; }
    util::Result<std::string> ReadFile(const std::string& path, std::size_t) const override {
        return util::Fail(
            fmt::format("reading {} failed: the runtime's files are out of reach", path));
    }
    util::Result<platform::OwnedText> ReadOwnedFile(const std::string& path,
                                                    std::size_t maxBytes) const override {
        return ReadFile(path, maxBytes).map([](std::string&& text) {
            platform::OwnedText owned;
            owned.Text = std::move(text);
            return owned;
        });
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
/// link, a name on the search path) led to it.
struct QueryKey {
    platform::ProgramFile File;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    std::vector<std::uint32_t> Groups;

    auto operator<=>(const QueryKey&) const = default;
};

/// The Java version of a runtime beside this tool, from its query's outcome; logs why it stays
/// empty when the query did not answer.
std::string versionFromQuery(const Candidate& candidate, const platform::RunOutcome& outcome) {
    const std::int32_t pid = candidate.Pid;
    if (outcome.Ending == platform::RunEnding::NotPermitted ||
        (outcome.Ending == platform::RunEnding::NotStarted && outcome.Failure)) {
        util::log::Debug("Java version of process {} not queried: {}", pid,
                         outcome.Failure ? outcome.Failure->Message : "");
    } else if (outcome.Ending == platform::RunEnding::Stopped) {
        util::log::Debug("Java version query of process {} stopped: a stop was asked for", pid);
    } else if (outcome.Ending == platform::RunEnding::TimedOut) {
        util::log::Debug("Java version query of process {} stopped after {} seconds", pid,
                         versionQueryTimeLimit.count());
    } else if (outcome.OutputLeftOut > 0) {
        util::log::Debug("Java version query of process {}: {} bytes of output left out", pid,
                         outcome.OutputLeftOut);
    }
    auto version = javaVersionFrom(outcome, candidate.Cmd);
    return version ? *version : std::string();
}

}  // namespace

bool Candidate::Contained() const { return Namespaces && Namespaces->OtherMountNamespace; }

std::vector<Candidate> FindCandidates(platform::ProcessFacts& processes,
                                      const std::vector<std::int32_t>& pids) {
    std::vector<Candidate> candidates;
    for (const std::int32_t pid : pids) {
        auto cmd = processes.CommandLine(pid);
        if (!cmd || !IsRuntimeCommandLine(*cmd)) {
            continue;
        }
        candidates.push_back(Candidate{pid,
                                       std::move(*cmd),
                                       processes.Owner(pid),
                                       processes.Identity(pid),
                                       processes.Namespaces(pid),
                                       std::nullopt,
                                       {}});
    }
    return candidates;
}

std::vector<VersionQuery> PlanQueries(std::vector<Candidate>& candidates,
                                      platform::ProcessFacts& processes) {
    std::vector<VersionQuery> queries;
    std::map<QueryKey, std::size_t> keyIndex;
    for (Candidate& candidate : candidates) {
        // A program named by a container's command line is the container's: it is never started
        // from here, where that path may name another program or none. Its version comes from
        // its release file instead.
        if (candidate.Contained()) {
            continue;
        }
        if (!candidate.Identity) {
            candidate.NoQuery =
                fmt::format("its owner is unknown, {}", candidate.Identity.error().Message);
            continue;
        }
        // Only the runtime's own program is run, opened once and started from that handle:
        // whatever the word names elsewhere (in our directory, on our search path) is never run.
        const std::string word = inferJavaExe(candidate.Cmd);
        auto opened = processes.OpenOwnProgram(candidate.Pid, word);
        if (!opened) {
            candidate.NoQuery = util::EscapeControls(opened.error().Message);
            continue;
        }
        QueryKey key{(*opened)->File(), candidate.Identity->Uid, candidate.Identity->Gid,
                     candidate.Identity->Groups};
        const auto [at, added] = keyIndex.try_emplace(std::move(key), queries.size());
        if (added) {
            queries.push_back(VersionQuery{word, std::move(*opened), *candidate.Identity});
        }
        candidate.Query = at->second;
    }
    return queries;
}

QueryWindow::QueryWindow(std::chrono::milliseconds windowLength) : length(windowLength) {}

std::chrono::milliseconds QueryWindow::Left() {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!opened) {
        opened = now;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*opened + length - now);
    return std::max(left, std::chrono::milliseconds(0));
}

platform::RunOutcome RunVersionQuery(platform::CommandRunner& runner, const VersionQuery& query,
                                     QueryWindow& window, platform::StopRequests* stop) {
    const std::chrono::milliseconds left = window.Left();
    if (left.count() <= 0) {
        platform::RunOutcome skipped;
        skipped.Ending = platform::RunEnding::NotStarted;
        skipped.Failure = util::Error{fmt::format(
            "the version queries of one discovery may take {} seconds together, and they had "
            "passed",
            versionQueryTimeLimit.count())};
        return skipped;
    }
    platform::RunRequest request = VersionQueryRequest(query.Program, query.Identity, left);
    request.Opened = query.Opened;
    // A query has nothing worth a grace: a stop ends it at once.
    request.Stop = stop;
    request.StopGrace = std::chrono::milliseconds(0);
    return runner.Run(request);
}

VarnProcess Describe(Candidate& candidate, const MachineFacts& machine,
                     platform::ProcessFacts& processes, const platform::FileView& files,
                     const std::function<const platform::RunOutcome&(std::size_t)>& outcome) {
    const std::int32_t pid = candidate.Pid;
    VarnProcess p;
    p.Pid = pid;
    p.Cmd = candidate.Cmd;
    if (candidate.Namespaces) {
        p.NsPid = candidate.Namespaces->NsPid;
        p.OtherPidNamespace = candidate.Namespaces->OtherPidNamespace;
        p.OtherMountNamespace = candidate.Namespaces->OtherMountNamespace;
        logNamespaces(pid, *candidate.Namespaces);
    }

    // The paths on the command line and the executable path are the runtime's own; in another
    // tree they are looked up there, and shown as the runtime names them.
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
    p.JavaExec = exe ? *exe : inferJavaExe(p.Cmd);
    p.JavaHome = getJavaHome(p.JavaExec);
    if (auto sdk = inferJavaSdkHome(p.JavaHome, *tree)) {
        p.JavaSdkHome = *sdk;
    }

    if (auto home = getVarnHome(p.Cmd)) {
        p.VarnHome = *home;
        if (auto version = getVarnVersion(p.VarnHome, *tree)) {
            p.VarnVersion = *version;
        }
        if (auto apps = countApplicationsRunning(p.VarnHome, *tree)) {
            p.AppsCount = *apps;
        }
    }

    if (candidate.Contained()) {
        if (auto version = getJavaVersionFromRelease(p.JavaHome, p.JavaSdkHome, *tree)) {
            p.JavaVersion = *version;
        } else {
            // The paths in the reason are the container's, named by whoever runs it.
            util::log::Debug("Java version of process {} not found: {}", pid,
                             util::EscapeControls(version.error().Message));
        }
    } else if (!candidate.Query) {
        util::log::Debug("Java version of process {} not queried: {}", pid, candidate.NoQuery);
    } else {
        p.JavaVersion = versionFromQuery(candidate, outcome(*candidate.Query));
    }

    if (auto memory = processes.Memory(pid)) {
        p.MemoryReserved = memory->Resident;
        p.MemoryVirtual = memory->Virtual;
    }
    p.CPUsCount = machine.Processors;
    if (machine.TotalMemoryBytes) {
        p.TotalMem = *machine.TotalMemoryBytes >> 20;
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
    return p;
}

}  // namespace detail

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
    const detail::MachineFacts machine{host.ProcessorCount(), host.TotalMemoryBytes()};

    // First the runtimes and their distinct queries, so that every query can start before the
    // slower description of the first runtime begins.
    std::vector<detail::Candidate> candidates = detail::FindCandidates(processes, *pids);
    const std::vector<detail::VersionQuery> plans = detail::PlanQueries(candidates, processes);
    detail::QueryWindow window(detail::versionQueryTimeLimit);
    std::vector<detail::ConcurrentQueries::Query> queries;
    queries.reserve(plans.size());
    for (const detail::VersionQuery& plan : plans) {
        queries.emplace_back(
            [&runner, &plan, &window] { return detail::RunVersionQuery(runner, plan, window); });
    }
    detail::ConcurrentQueries versionRuns(std::move(queries));

    // The description, and with it every log line, stays on this thread in process order.
    for (detail::Candidate& candidate : candidates) {
        found.push_back(
            detail::Describe(candidate, machine, processes, files,
                             [&versionRuns](std::size_t index) -> const platform::RunOutcome& {
                                 return versionRuns.Outcome(index);
                             }));
    }
    return found;
}

std::optional<VarnProcess> DescribeVarnProcess(platform::ProcessFacts& processes,
                                               platform::Host& host,
                                               const platform::FileView& files,
                                               platform::CommandRunner& runner, std::int32_t pid,
                                               platform::StopRequests* stop) {
    std::vector<detail::Candidate> candidates = detail::FindCandidates(processes, {pid});
    if (candidates.empty()) {
        return std::nullopt;
    }
    const detail::MachineFacts machine{host.ProcessorCount(), host.TotalMemoryBytes()};
    const std::vector<detail::VersionQuery> plans = detail::PlanQueries(candidates, processes);
    // One query at most, run on this thread: the stop source is asked from here only.
    detail::QueryWindow window(detail::versionQueryTimeLimit);
    std::optional<platform::RunOutcome> outcome;
    return detail::Describe(candidates.front(), machine, processes, files,
                            [&](std::size_t index) -> const platform::RunOutcome& {
                                if (!outcome) {
                                    outcome = detail::RunVersionQuery(runner, plans.at(index),
                                                                      window, stop);
                                }
                                return *outcome;
                            });
}

}  // namespace trevlin::processlocator
