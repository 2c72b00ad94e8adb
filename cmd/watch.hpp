// The watch command: its record, its options and its run function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/options.hpp"
#include "platform/commandRunner.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/action.hpp"
#include "watcher/follower.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::platform {
class EventSource;
}  // namespace trevlin::platform

namespace trevlin::cmd {

/// The example text of the watch command, shown in its help.
extern const std::string_view WatchExample;

/// The run function of watch. Ends the process with "Can't start the watch: ..." when the
/// invocation has arguments (words no option took, as when the action is not quoted). With --test
/// it runs the action once. Otherwise it parses the triggers into the request (RequestOf), finds
/// the process its selector (--pid, --pid-file or --match) names among the runtimes discovered for
/// the invocation, listing them when it names none, and starts the watch (StartWatch); with
/// --follow a runtime that is not found (or not alone) is waited for instead. Returns 0 when the
/// watch ends, 1 after the listing of a selector that names no runtime, when several runtimes
/// match, and after a test run that failed; a discovery or trigger error ends the process through
/// the fatal log.
int doWatch(Platform& platform, const Invocation& invocation, const WatchOptions& options);

/// What the watch command runs with its parsed options; doWatch, or a test's recorder.
using WatchRun = std::function<int(Platform&, const Invocation&, const WatchOptions&)>;

/// Returns the record, option set-up and run function of `watch` (alias `w`). The set-up binds
/// the options to one WatchOptions, which run receives.
[[nodiscard]] CommandDefinition WatchCommand(WatchRun run = doWatch);

/// Adds --checkperiod and --workdir, which watch and interactive share, to command, bound to
/// checkPeriod and workDir.
void AddSharedWatchOptions(Command& command, std::int64_t& checkPeriod, std::string& workDir);

/// Returns the request of a watch as options ask for it, with the debug setting of globals, the
/// selector of --pid-file, else --match, else --pid (the command line allows only one), and
/// the trigger expressions parsed in order (watcher::ParseTrigger). Fails with the error of the
/// first expression that cannot be parsed.
[[nodiscard]] util::Result<watcher::WatchRequest> RequestOf(const WatchOptions& options,
                                                            const GlobalOptions& globals);

/// Returns the facilities of platform that triggers are built with.
[[nodiscard]] watcher::triggers::TriggerFacilities TriggerFacilitiesOf(Platform& platform);

/// Builds the watch of request for process (watcher::BuildWatch) and runs it whole
/// (VarnProcessWatcher::Start): the one way both commands start a watch. A request that could
/// never work (watcher::CheckRequestCanWork) ends the process first with "Can't start the watch:
/// <reason>". Returns when the watch
/// ends or its daemon copy is launched; fatal errors end the process. process must outlive the
/// call. With follower, the watch follows its runtime (VarnProcessWatcher::FollowWith, waiting
/// first when waiting is set, process then only standing in).
void StartWatch(Platform& platform, const watcher::WatchRequest& request,
                const processlocator::VarnProcess& process, watcher::Follower* follower = nullptr,
                bool waiting = false);

/// Runs the action once, streaming its output between two rules to standard output (also when it
/// fails), then logs whether it failed; returns whether it ran and ended with status 0. Stop
/// signals that arrive meanwhile are taken through events and passed on to the action as in a
/// watch (events is started and stopped around the run). environment is set in the action's
/// environment. With clock, a line saying how the action ended and how long it ran follows its
/// output.
[[nodiscard]] bool testAction(watcher::Action& action, platform::EventSource& events,
                              std::vector<platform::EnvironmentVariable> environment = {},
                              platform::Clock* clock = nullptr);

}  // namespace trevlin::cmd
