// The watch: its configuration, the summary and re-launch argument list, daemon hand-over and the
// check loop that runs the action when a trigger fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "watcher/action.hpp"
#include "watcher/trigger.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::platform {
class Clock;
class Daemonizer;
class EventSource;
class ProcessFacts;
}  // namespace trevlin::platform

namespace trevlin::watcher {

/// One configured watch. The builder fills the fields and calls Start once. Single-threaded.
class VarnProcessWatcher {
public:
    /// The facilities must outlive the watcher.
    VarnProcessWatcher(platform::EventSource& events, platform::Daemonizer& daemonizer,
                       platform::Clock& clock, platform::ProcessFacts& processes);

    /// Asked in this order on every tick; the first that fires runs the action.
    std::vector<std::unique_ptr<Trigger>> Triggers;
    /// Run when a trigger fires; its VarnProcess is the same record as the watcher's.
    std::unique_ptr<watcher::Action> Action;
    /// Seconds between checks; at least 1.
    std::int64_t CheckPeriod = 0;
    /// The longest the action may run, in seconds; 0 means no limit. Given to the action by Start
    /// (script triggers get it from their builder) and passed on when re-launching.
    std::int64_t Timeout = 0;
    /// Occurrences after which the loop ends; below 1 means no limit.
    std::int64_t Recurrences = 0;
    /// A trigger that fires on a condition (not on a schedule) fires only once its condition has
    /// held on this many consecutive checks it was asked on; at least 1. Its count starts again
    /// after it fires.
    std::int64_t HoldChecks = 1;
    /// Seconds after an action has ended during which no action starts; a firing meanwhile is
    /// logged as skipped and not counted. 0: none.
    std::int64_t Cooldown = 0;
    /// Before each action: when the work directory's file system has less than this many MiB
    /// free (or its free space cannot be measured), the action is skipped with a warning and not
    /// counted. 0: no check.
    std::int64_t MinFreeMiB = 0;
    /// The watched process, owned by the caller and outliving the watch.
    const processlocator::VarnProcess* VarnProcess = nullptr;
    /// Hand the watch to a detached copy of the program instead of running it here.
    bool Daemon = false;
    /// Pass the debug option on to a re-launched copy.
    bool Debug = false;
    /// Passed on when re-launching, made absolute for a daemon copy (which keeps this process's
    /// working directory); where the daemon's pid and log files go.
    std::string WorkDir = ".";

    /// Runs the whole watch. While the action runs, the loop's stop signals reach it: the first
    /// gives it 10 s to finish, a second ends it at once; its report is completed (with a line
    /// saying it was stopped) and the watch then ends as for any stop signal.
    /// Returns when the loop ends (occurrence limit, a signal, or the end of the watched process,
    /// after the action that was running), when the running user cannot be identified (logged),
    /// or once daemon mode has launched its copy. Ends
    /// the process through the fatal log when the process record or the action is missing, the
    /// check period is below one second, HoldChecks is below 1, the work directory cannot take
    /// reports, the action's or a script trigger's program cannot be found or executed (these
    /// checks come first, in both modes), the loop cannot wait, or the copy cannot be launched.
    void Start();

    /// Returns the argument list that re-launches this watch in the foreground of a new process,
    /// program name first.
    [[nodiscard]] std::vector<std::string> RelaunchArgs() const;

private:
    void runWatchProcess();
    /// Asks the triggers in order and returns the first that fires, applying HoldChecks; null
    /// when none does.
    Trigger* firingTrigger();
    /// Returns whether the action may run now; logs why not (cooldown, free space).
    bool actionAllowed(const Trigger& fired);
    void launchDaemon(const std::vector<std::string>& args);
    /// Returns whether the watched pid still names the process that started at startTime; logs
    /// the end of the watch when it does not.
    bool stillRuns(std::uint64_t startTime);

    std::int64_t totalOcurrences = 0;
    /// What the programs of the watch are told; filled by Start.
    WatchContext context;
    /// Per trigger, in list order: the consecutive checks its condition has held.
    std::vector<std::int64_t> held;
    /// When the last action ended, for the cooldown; absent before the first.
    std::optional<std::chrono::steady_clock::time_point> lastActionEnd;
    platform::EventSource& events;
    platform::Daemonizer& daemonizer;
    platform::Clock& clock;
    platform::ProcessFacts& processes;
};

}  // namespace trevlin::watcher
