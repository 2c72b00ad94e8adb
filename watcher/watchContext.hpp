// What the programs a watch starts learn about it: the watched process, the work directory and the
// occurrence, given to the action and to script triggers as environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"
#include "processlocator/varnProcess.hpp"

namespace trevlin::watcher {

/// The state of a running watch that its programs are told about. Owned by the watcher, which
/// keeps Occurrence current; the triggers it prepares keep a reference for the whole watch.
struct WatchContext {
    /// The watched process; owned by the caller and outliving the watch.
    const processlocator::VarnProcess* Process = nullptr;
    /// The work directory as an absolute path.
    std::string WorkDir;
    /// The number the next report gets: the occurrences counted so far.
    std::int64_t Occurrence = 0;
    /// The watch's stop requests, listened to by the programs the triggers run: the first
    /// request ends such a program at once (it is not the action, which gets a grace). Null
    /// before the loop starts. Owned by the watcher.
    platform::StopRequests* Stop = nullptr;
    /// The user the programs of the watch serve (platform::RunRequest::AsUser): the watched
    /// runtime's, unless they are to run as this tool's user; absent: this tool's. Kept current by
    /// the watcher as the watched process changes.
    std::optional<platform::UserIdentity> RunAs{};
};

/// What only the action is told: the firing trigger's description and the report file's path
/// (absent when no report file could be created).
struct ActionFiring {
    std::string Trigger;
    std::optional<std::string> Report;
    /// Which run of the firing's series this is, from 1.
    std::int64_t Run = 1;
};

/// Returns the variables set in the environment of a program of the watch: TREVLIN_PID and
/// TREVLIN_NSPID (the pid in the runtime's own pid namespace; removed when unknown) when there is
/// a process, TREVLIN_WORKDIR and TREVLIN_OCCURRENCE (decimal, as counted in the report's name)
/// always;
/// TREVLIN_TRIGGER, TREVLIN_REPORT and TREVLIN_RUN for the action (firing given), and removed
/// otherwise, so that values inherited from an enclosing watch never reach a script trigger. The
/// one place where the list is made: a new variable is added here.
[[nodiscard]] std::vector<platform::EnvironmentVariable> ContextEnvironment(
    const WatchContext& context, const std::optional<ActionFiring>& firing);

/// Returns the pid of the process whose mount namespace the programs of a watch of process (the
/// action, script triggers) run in: process's own when it sees another /tmp than this tool from
/// this tool's pid namespace, as a service with a private /tmp does, whose attach socket the JDK
/// tools look for in their /tmp. Nothing otherwise, also for a runtime in a container: the
/// tools of this machine reach it through its root directory, and its own tree lacks them.
[[nodiscard]] std::optional<std::int32_t> ProgramMountNamespace(
    const processlocator::VarnProcess* process);

}  // namespace trevlin::watcher
