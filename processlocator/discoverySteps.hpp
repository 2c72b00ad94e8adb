// The steps of one discovery, each reachable by tests: find the runtimes, decide their "-version"
// queries, run those within one time window, and describe each runtime. DetectVarnProcesses runs
// them in this order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/fileView.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::processlocator::detail {

/// A process that passed the runtime test, with what decides its "-version" query.
struct Candidate {
    std::int32_t Pid = 0;
    std::string Cmd;
    util::Result<std::string> Owner;
    /// The owner's identity, which its query runs with.
    util::Result<platform::UserIdentity> Identity;
    /// Its namespace pid and namespaces, when they could be read.
    util::Result<platform::NamespaceFacts> Namespaces;
    /// Index of its query in the discovery's list; none when its program is not run.
    std::optional<std::size_t> Query;
    /// Why its program is not run (for the debug log), when it lives beside this tool.
    std::string NoQuery;

    /// Whether its files are those of another tree than this tool's.
    [[nodiscard]] bool Contained() const;
};

/// One distinct "-version" query: the runtime's own program file, opened, and the identity it
/// runs with.
struct VersionQuery {
    std::string Program;  ///< the word that named it, for messages
    std::shared_ptr<const platform::OpenedProgram> Opened;
    platform::UserIdentity Identity;
};

/// The machine's facts that go into every record.
struct MachineFacts {
    std::int64_t Processors = 0;
    util::Result<std::uint64_t> TotalMemoryBytes;
};

/// Returns the runtimes among pids, in their order: the processes whose command line contains
/// "java" and "-Dvarn.home", with their owner, identity and namespaces (each kept as read,
/// failure included). A process whose command line cannot be read is left out.
[[nodiscard]] std::vector<Candidate> FindCandidates(platform::ProcessFacts& processes,
                                                    const std::vector<std::int32_t>& pids);

/// Decides each candidate's query and returns the distinct queries, in order of first use: a
/// runtime beside this tool whose owner is known and whose first word leads, as the runtime
/// resolved it, to its own executable (ProcessFacts::OpenOwnProgram) gets the query of that file
/// and owner, shared with the runtimes that agree on both. A contained runtime gets none and no
/// reason; any other gets none and the reason in NoQuery.
[[nodiscard]] std::vector<VersionQuery> PlanQueries(std::vector<Candidate>& candidates,
                                                    platform::ProcessFacts& processes);

/// The time one discovery's queries have together: it opens at the first query's start. Safe to
/// use from several threads at once.
class QueryWindow {
public:
    explicit QueryWindow(std::chrono::milliseconds length);
    /// Returns the time left for a query starting now, zero when the window has passed; the
    /// first call opens the window.
    [[nodiscard]] std::chrono::milliseconds Left();

private:
    std::mutex mutex;
    std::chrono::milliseconds length;
    std::optional<std::chrono::steady_clock::time_point> opened;
};

/// Returns the request of a "-version" query of program with identity and timeLimit: standard
/// error captured (its first 64 KiB), a minimal environment, "/" as working directory, umask 077,
/// contained (nothing it starts outlives it), killed at once when the limit passes.
[[nodiscard]] platform::RunRequest VersionQueryRequest(
    const std::string& program, const std::optional<platform::UserIdentity>& identity,
    std::chrono::milliseconds timeLimit);

/// Runs query from its opened file within what is left of window; ends NotStarted, with the
/// reason as Failure and nothing run, when the window has passed; a stop request of stop (when
/// given) ends it at once. Blocks; safe to call from several threads at once when stop is null.
[[nodiscard]] platform::RunOutcome RunVersionQuery(platform::CommandRunner& runner,
                                                   const VersionQuery& query, QueryWindow& window,
                                                   platform::StopRequests* stop = nullptr);

/// Returns the record of candidate: its installation looked at in files (its own tree through
/// processes when contained), its Java version from outcome(index of its query) or, contained,
/// its release file. Logs, at debug level, what it could not learn and why.
[[nodiscard]] VarnProcess Describe(
    Candidate& candidate, const MachineFacts& machine, platform::ProcessFacts& processes,
    const platform::FileView& files,
    const std::function<const platform::RunOutcome&(std::size_t)>& outcome);

}  // namespace trevlin::processlocator::detail
