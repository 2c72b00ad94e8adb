// Building a watch from its request, and the check-period rule.
#include "watcher/watchPlan.hpp"

#include <algorithm>
#include <chrono>

#include "util/log.hpp"

namespace trevlin::watcher {

// Turns the selected pids back into records. The result follows the order of runtimes, not of the
// selection, and holds a record once even if its pid was selected twice: runtimes 10, 20, 30 with
// pids 30, 10 give 10, 30. The pointers lead into runtimes, so that vector must outlive them and
// must not be resized meanwhile.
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
        if (std::find(pids->begin(), pids->end(), process.Pid) != pids->end()) {
            chosen.push_back(&process);
        }
    }
    return chosen;
}

namespace {

/// What every trigger of request is bound to for process.
triggers::TriggerBinding bindingOf(const WatchRequest& request,
                                   const processlocator::VarnProcess& process,
                                   triggers::TriggerFacilities& facilities) {
    return {.Process = process,
            .WorkDir = request.WorkDir,
            .TimeLimit = std::chrono::seconds(request.Timeout),
            .Facilities = facilities};
}

}  // namespace

// All or nothing: the first trigger that cannot be built discards those already built and its
// error is returned. On success the result has one trigger per spec in the same order, which
// BuildWatch needs to pair them by index.
util::Result<std::vector<std::unique_ptr<triggers::Trigger>>> BuildTriggers(
    const WatchRequest& request, const processlocator::VarnProcess& process,
    triggers::TriggerFacilities facilities) {
    const triggers::TriggerBinding binding = bindingOf(request, process, facilities);
    std::vector<std::unique_ptr<triggers::Trigger>> built;
    for (const TriggerSpec& trigger : request.Triggers) {
        auto one = triggers::BuildTrigger(trigger, binding);
        if (!one) {
            return tl::unexpected(one.error());
        }
        built.push_back(std::move(*one));
    }
    return built;
}

// Works on the plan's own copy of the request, so a shortened check period shows in the plan while
// the caller's request keeps the period it asked for.
util::Result<WatchPlan> BuildWatch(const WatchRequest& request,
                                   const processlocator::VarnProcess& process,
                                   triggers::TriggerFacilities facilities) {
    WatchPlan plan{.Request = request, .Action = Action(facilities.Runner, facilities.Files)};
    auto built = BuildTriggers(request, process, facilities);
    if (!built) {
        return tl::unexpected(built.error());
    }
    plan.Triggers = std::move(*built);
    for (std::size_t i = 0; i < plan.Triggers.size(); ++i) {
        const TriggerSpec& trigger = request.Triggers[i];
        // Each round starts from the period the previous one left, so the tightest trigger wins in
        // whatever order they come: 60 with limits of 30 and 10 ends at 10. The warning names the
        // trigger as it was written, or its rebuilt argument when no written form was kept.
        plan.Request.CheckPeriod =
            FitCheckPeriod(plan.Request.CheckPeriod, *plan.Triggers[i],
                           trigger.Written.empty() ? TriggerArg(trigger) : trigger.Written);
    }
    BindAction(plan.Action, request, process);
    plan.Action.WorkDir = request.WorkDir;
    plan.Action.TimeLimit = std::chrono::seconds(request.Timeout);
    return plan;
}

// Sets just the parts of the action that depend on the process, so it can be called again for
// another one; the work directory and time limit set by BuildWatch stay. The action keeps a
// pointer to process, which must therefore outlive its use.
void BindAction(Action& action, const WatchRequest& request,
                const processlocator::VarnProcess& process) {
    action.SetCommandLine(request.Action, process.StringPid(), request.WorkDir);
    action.VarnProcess = &process;
}

// Asks about each trigger in request order without building any, and returns the first failure; a
// request without triggers passes.
util::Result<void> CheckRequestCanWork(const WatchRequest& request,
                                       const processlocator::VarnProcess& process,
                                       triggers::TriggerFacilities facilities) {
    const triggers::TriggerBinding binding = bindingOf(request, process, facilities);
    for (const TriggerSpec& trigger : request.Triggers) {
        if (auto works = triggers::CheckTriggerCanWork(trigger, binding); !works) {
            return works;
        }
    }
    return {};
}

// Only ever shortens the period. With a longest period of 10, a period of 60 becomes 10 with a
// warning, while 10 and 5 come back unchanged and silently, as does any period when the trigger
// sets no limit. The bare counts are compared, so period must be in the unit of the trigger's
// duration.
std::int64_t FitCheckPeriod(std::int64_t period, const triggers::Trigger& trigger,
                            std::string_view expression) {
    const auto longest = trigger.LongestCheckPeriod();
    if (!longest || period <= longest->count()) {
        return period;
    }
    util::log::Warn("Check Period changed to {} cause of trigger {}", longest->count(), expression);
    return longest->count();
}

}  // namespace trevlin::watcher
