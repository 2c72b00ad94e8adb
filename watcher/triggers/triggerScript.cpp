// The script trigger.
#include "watcher/triggers/triggerScript.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher::triggers {
namespace {

/// The most output of one run that is kept for the debug log.
constexpr std::size_t loggedOutputLimit = 64 * 1024;

}  // namespace

ScriptTrigger::ScriptTrigger(platform::CommandRunner& commandRunner, std::string script,
                             std::string workDir, const processlocator::VarnProcess* varnProcess)
    : Script(std::move(script)),
      WorkDir(std::move(workDir)),
      VarnProcess(varnProcess),
      runner(commandRunner) {}

bool ScriptTrigger::IsTriggered() {
    last.reset();
    if (VarnProcess == nullptr) {
        util::log::Debug("script won't run, VarnProcess is nil.");
        return false;
    }
    std::vector<std::string> args = words();
    platform::RunRequest request{args.front(), std::move(args)};
    request.TimeLimit = TimeLimit;
    if (context != nullptr) {
        request.Environment = ContextEnvironment(*context, std::nullopt);
    }
    // The output is only logged: a chatty script must not fill the memory of a long watch.
    request.OutputLimit = loggedOutputLimit;
    if (context != nullptr && context->Stop != nullptr) {
        // A stop never waits for a script: its group is told to end at once.
        request.Stop = context->Stop;
        request.StopGrace = std::chrono::milliseconds(0);
    }
    const platform::RunOutcome outcome = runner.Run(request);
    if (outcome.Ending == platform::RunEnding::Stopped) {
        // Ended by us, so its status says nothing about the condition.
        util::log::Debug("Script `{}` was stopped: the watch was asked to stop", Script);
        return false;
    }
    util::log::Debug("\tscript {}, output:\n{}", util::FormatList(request.Args),
                     platform::WithLeftOutNote(outcome.Output, outcome.OutputLeftOut));
    last = Reading{RunEndText(outcome), {}, {}};
    if (outcome.Ending == platform::RunEnding::TimedOut) {
        util::log::Warn(
            "Script `{}` reached its time limit of {} seconds and was stopped; it "
            "counts as failed",
            util::ReplacePlaceholders(Script, std::to_string(VarnProcess->Pid), WorkDir),
            TimeLimit.count());
        return true;
    }
    // A script that cannot start counts as failing, like one that exits non-zero.
    return outcome.Failure.has_value();
}

std::vector<std::string> ScriptTrigger::words() const {
    // Split before filling, so a work directory with a space stays one argument.
    const std::string pid = VarnProcess != nullptr ? std::to_string(VarnProcess->Pid) : "";
    return util::SplitAndFillPlaceholders(Script, pid, WorkDir);
}

util::Result<void> ScriptTrigger::Prepare(const WatchContext& watchContext) {
    context = &watchContext;
    const std::vector<std::string> args = words();
    if (auto found = runner.FindProgram(args.front()); !found) {
        return util::Fail(
            fmt::format("the script trigger `{}` cannot run: {}", Script, found.error()),
            found.error().Errno);
    }
    return {};
}

std::string ScriptTrigger::ToArg() const { return "script=" + Script; }

std::string ScriptTrigger::ToString() const {
    return fmt::format("When script ({}) return code != 0 ", Script);
}

}  // namespace trevlin::watcher::triggers
