// What one watch is made of, as the watch and interactive commands gather it, and the one rule
// that fits the check period to the triggers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/action.hpp"
#include "watcher/trigger.hpp"

namespace trevlin::watcher {

/// One watch, ready to start: the action, the triggers and the settings. The watch command fills
/// it from its options, the interactive command from its answers; VarnProcessWatcher takes it
/// whole, with the watched process.
struct WatchSpec {
    /// Run when a trigger fires. Its VarnProcess, when set, is the watched record.
    watcher::Action Action;
    /// Asked in this order on every check; the first that fires runs the action.
    std::vector<std::unique_ptr<Trigger>> Triggers{};
    /// Seconds between checks, at least 1: the period asked for, already fitted to the triggers
    /// with FitCheckPeriod.
    std::int64_t CheckPeriod = 30;
    /// The longest the action may run, in seconds; 0 means no limit. Given to the action when the
    /// loop starts (script triggers get it from their builder) and passed on when re-launching.
    std::int64_t Timeout = 0;
    /// Occurrences after which the loop ends; below 1 means no limit.
    std::int64_t Recurrences = 1;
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
    /// The checks whose figures (time and each trigger's reading) are kept in memory; each report
    /// then ends with a section saying what fired, how the action ended and, as a table, the
    /// figures of these last checks. 0 to MaxHistory; 0: reports without the section.
    std::int64_t History = 0;
    /// Once this watch has written more reports than this, the oldest are removed (with their
    /// companions) until this many remain; 0 keeps them all.
    std::int64_t Keep = 0;
    /// Hand the watch to a detached copy of the program instead of running it here.
    bool Daemon = false;
    /// Pass the debug option on to a re-launched copy.
    bool Debug = false;
    /// Passed on when re-launching, made absolute for a daemon copy (which keeps this process's
    /// working directory); where the daemon's pid and log files go.
    std::string WorkDir = ".";
};

/// The check-period rule, stated once for every way a watch is built. The check period of a
/// watch is the one asked for (--checkperiod, 30 by default; given twice, the last), lowered by
/// every trigger whose LongestCheckPeriod is shorter than the period so far. The commands read
/// their options whole before they build a trigger, and then apply this to each trigger in the
/// order the triggers were given, so where --checkperiod stands among the options plays no part:
/// `-t time=5 -c 30` and `-c 30 -t time=5` both check every 5 seconds, `-c 2 -t time=5` every 2.
///
/// Returns period, or the trigger's longest check period when that is shorter; then it logs the
/// warning "Check Period changed to <seconds> cause of trigger <expression>", expression being
/// the trigger as the user gave it.
[[nodiscard]] std::int64_t FitCheckPeriod(std::int64_t period, const Trigger& trigger,
                                          std::string_view expression);

}  // namespace trevlin::watcher
