// The watch command: its record, its options and its run function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"
#include "platform/commandRunner.hpp"

namespace trevlin::platform {
class EventSource;
}  // namespace trevlin::platform

namespace trevlin::watcher {
class Action;
}  // namespace trevlin::watcher

namespace trevlin::cmd {

/// The example text of the watch command, shown in its help.
extern const std::string_view WatchExample;

/// Returns the record, option set-up and run function of `watch` (alias `w`).
[[nodiscard]] CommandDefinition WatchCommand();

/// Adds --checkperiod and --workdir, which watch and interactive share, to command.
void AddSharedWatchOptions(Command& command);

/// The run function of watch: warns about the invocation's arguments (words no option took, as
/// when the action is not quoted), builds the action and, with --test, runs it once; otherwise
/// finds the process by --pid among the runtimes of the invocation's discovery (made now unless
/// the update offer made it already), listing them when it is none, parses the triggers and
/// starts the watch. Returns 0 when the watch ends, 1 after the listing of a pid that is no
/// runtime and after a test run that failed; a discovery or trigger error ends the process
/// through the fatal log.
int doWatch(Platform& platform, const Invocation& invocation);

/// Runs the action once, streaming its output between two rules to standard output (also when it
/// fails), then logs whether it failed; returns whether it ran and ended with status 0. Stop
/// signals that arrive meanwhile are taken through events and passed on to the action as in a
/// watch (events is started and stopped around the run). environment is set in the action's
/// environment.
[[nodiscard]] bool testAction(watcher::Action& action, platform::EventSource& events,
                              std::vector<platform::EnvironmentVariable> environment = {});

}  // namespace trevlin::cmd
