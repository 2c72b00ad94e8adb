// Building a watch from its request, and the check-period rule.
#include "watcher/watchSpec.hpp"

#include <algorithm>
#include <chrono>

#include "util/log.hpp"

namespace trevlin::watcher {

// Narrows a list of known runtimes to the records a selector names, and turns a request plus one
// such record into a runnable watch. The check and the build bind triggers to the same process,
// work directory and time limit, but the check yields only a verdict. No state is kept between
// calls; results point into the caller's records, which must stay in place.
util::Result<std::vector<const processlocator::VarnProcess*>> FindSelected(
    const Selector& selector, const std::vector<processlocator::VarnProcess>& runtimes,
    const platform::FileView& files, platform::ProcessFacts& processes,
    std::string_view ownProgram) {
    auto pids = processlocator::SelectRuntimes(selector, runtimes, files, processes, ownProgram);
    if (!pids) {
        return tl::unexpected(pids.error());
    }
    std::vector<const processlocator::VarnProcess*> chosen;
    for (const processlocator::VarnProcess& process : runtimes) {
        // Walking the records rather than the pids keeps their order and yields a record once even
        // if its pid were listed twice.
        if (std::find(pids->begin(), pids->end(), process.Pid) != pids->end()) {
            chosen.push_back(&process);
        }
    }
    return chosen;
}

util::Result<WatchSpec> BuildWatch(const WatchRequest& request,
                                   const processlocator::VarnProcess& process,
                                   triggers::TriggerFacilities facilities) {
    WatchSpec spec{.Request = request, .Action = Action(facilities.Runner, facilities.Files)};
    const triggers::TriggerBinding binding{.Process = process,
                                           .WorkDir = request.WorkDir,
                                           .TimeLimit = std::chrono::seconds(request.Timeout),
                                           .Facilities = facilities};
    for (const TriggerSpec& trigger : request.Triggers) {
        auto built = triggers::BuildTrigger(trigger, binding);
        if (!built) {
            return tl::unexpected(built.error());
        }
        // Each trigger is fitted against the period already lowered by those before it: 30 with
        // time=10 and then time=5 goes to 10, then 5. This must come before the move below, which
        // leaves the pointer null.
        spec.Request.CheckPeriod =
            FitCheckPeriod(spec.Request.CheckPeriod, **built,
                           trigger.Written.empty() ? TriggerArg(trigger) : trigger.Written);
        spec.Triggers.push_back(std::move(*built));
    }
    // Only the action gets the filled-in command; the request copy keeps the placeholders, so it
    // can be bound again to another process.
    spec.Action.SetCommandLine(request.Action, process.StringPid(), request.WorkDir);
    spec.Action.WorkDir = request.WorkDir;
    spec.Action.TimeLimit = std::chrono::seconds(request.Timeout);
    spec.Action.VarnProcess = &process;
    return spec;
}

util::Result<void> CheckRequestCanWork(const WatchRequest& request,
                                       const processlocator::VarnProcess& process,
                                       triggers::TriggerFacilities facilities) {
    const triggers::TriggerBinding binding{.Process = process,
                                           .WorkDir = request.WorkDir,
                                           .TimeLimit = std::chrono::seconds(request.Timeout),
                                           .Facilities = facilities};
    for (const TriggerSpec& trigger : request.Triggers) {
        // The first refusal ends the check, so later triggers go unreported; a request without
        // triggers passes.
        if (auto works = triggers::CheckTriggerCanWork(trigger, binding); !works) {
            return works;
        }
    }
    return {};
}

std::int64_t FitCheckPeriod(std::int64_t period, const triggers::Trigger& trigger,
                            std::string_view expression) {
    const auto longest = trigger.LongestCheckPeriod();
    // A trigger that sets no limit, or one equal to the period, changes nothing and logs nothing.
    if (!longest || period <= longest->count()) {
        return period;
    }
    util::log::Warn("Check Period changed to {} cause of trigger {}", longest->count(), expression);
    return longest->count();
}

}  // namespace trevlin::watcher
