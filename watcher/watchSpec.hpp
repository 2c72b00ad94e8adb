// A watch ready to run, and how it is built from its request and the watched process: the one
// place where trigger specs become triggers, the action's placeholders are filled and the check
// period is fitted to the triggers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/action.hpp"
#include "watcher/triggers/trigger.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::watcher {

/// One watch, ready to start: its request, with the check period fitted to the triggers, and the
/// action and triggers built from it. VarnProcessWatcher takes it whole, with the watched process.
struct WatchSpec {
    /// The settings of the watch. Its CheckPeriod is at least 1 and already fitted to the
    /// triggers; its Timeout is given to the action when the loop starts (script triggers get it
    /// from their builder).
    WatchRequest Request{};
    /// Run when a trigger fires. Its VarnProcess, when set, is the watched record.
    watcher::Action Action;
    /// Built from Request.Triggers, in that order; the first that fires runs the action.
    std::vector<std::unique_ptr<triggers::Trigger>> Triggers{};
};

/// Returns the records of runtimes that selector chooses, in their order
/// (processlocator::SelectRuntimes): the one with the pid given or read from the pid file (in
/// files, judged with processes), or those whose command line contains the text, leaving out
/// processes of ownProgram (this tool's program file, when known). Fails when the pid file cannot
/// be read, saying why.
[[nodiscard]] util::Result<std::vector<const processlocator::VarnProcess*>> FindSelected(
    const Selector& selector, const std::vector<processlocator::VarnProcess>& runtimes,
    const platform::FileView& files, platform::ProcessFacts& processes,
    std::string_view ownProgram = {});

/// Builds the watch of request for process: the action with "<PID>" (process's pid) and
/// "<WORKDIR>" filled in, the triggers bound to process, and the check period fitted to each
/// trigger in order (FitCheckPeriod, which logs each change). Fails with the builder's error for
/// a trigger that cannot be built. process and the facilities must outlive the watch.
[[nodiscard]] util::Result<WatchSpec> BuildWatch(const WatchRequest& request,
                                                 const processlocator::VarnProcess& process,
                                                 triggers::TriggerFacilities facilities);

/// Returns why request can never work as a watch of process, or nothing when it can: a trigger
/// that CheckTriggerCanWork refuses. Said before anything starts.
[[nodiscard]] util::Result<void> CheckRequestCanWork(const WatchRequest& request,
                                                     const processlocator::VarnProcess& process,
                                                     triggers::TriggerFacilities facilities);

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
[[nodiscard]] std::int64_t FitCheckPeriod(std::int64_t period, const triggers::Trigger& trigger,
                                          std::string_view expression);

}  // namespace trevlin::watcher
