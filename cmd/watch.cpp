// The watch command: options, example text and the run function.
#include "cmd/watch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "cmd/common.hpp"
#include "cmd/options.hpp"
#include "processlocator/processlocator.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/action.hpp"
#include "watcher/watcher.hpp"

namespace trevlin::cmd {

const std::string_view WatchExample =
    "  # Runs echo of pid and workdir every minute for ever (until the watch process is "
    "killed/stopped)\n"
    "  trevlin watch -p 99999 -a \"echo <PID> <WORKDIR>\" -t \"time=60\" --occurrences=-1\n"
    "\n"
    "  # Takes a threaddump when the Varn Runtime java process CPU consumption is > 80%\n"
    "  trevlin watch -p 99999 -a \"corvex download -p <PID> -w <WORKDIR> -o threaddump\" -t "
    "\"cpu>80\"\n"
    "\n"
    "  # Takes a full corvex dump when the Varn Runtime java heap size is > 90%\n"
    "  trevlin watch -p 99999 -a \"corvex download -p <PID> -w <WORKDIR>\" -t \"heap>90\"";

namespace {

constexpr std::string_view watchDescription =
    "Start the watch process for the selected Varn Runtime process (PID).";

void setUpWatch(Command& command) {
    command.AddSwitch({.Long = "daemon", .Help = "Run the Daemon mode."}, Options.Daemon);
    command.AddSwitch({.Long = "test",
                       .Help = "Just run the action configured. Useful the test and tune the "
                               "action. With this option the watch process doesn't begin."},
                      Options.Test);
    command.AddInteger({.Long = "occurrences",
                        .Short = "o",
                        .Help = "Number of occurrences before stop. 0 means infinity."},
                       Options.Occurrences);
    AddSharedWatchOptions(command);
    command.AddInteger(
        {.Long = "pid", .Short = "p", .Help = "Varn Runtime process id", .Required = true},
        Options.Pid);
    command.AddTextList(
        {.Long = "trigger",
         .Short = "t",
         .Help = "Triggers to use, it's in the format <trigger>OP<value> where:\ttrigger\tcan be "
                 "CRON, TIME, THREAD, HEAP(%), CPU(%), SCRIPT, CONNS\nvalue\tis a valid value for "
                 "the trigger\noperator\t=,<,>\ni.e. -t heap>80",
         .Required = true},
        Options.Triggers);
    command.AddText({.Long = "action",
                     .Short = "a",
                     .Help = "Action script to run. The strings <PID>, <WORKDIR> will be replace "
                             "with the pid and workdir parameters respectively.",
                     .Required = true},
                    Options.Action);
}

}  // namespace

CommandDefinition WatchCommand() {
    return CommandDefinition{CommandInfo{"watch", "w", std::string(watchDescription),
                                         std::string(watchDescription), std::string(WatchExample)},
                             setUpWatch, doWatch};
}

void AddSharedWatchOptions(Command& command) {
    command.AddInteger(
        {.Long = "checkperiod",
         .Short = "c",
         .Help = "How often this tool checks the triggers (in seconds). If you use a 'time' "
                 "trigger, the lower value will takes precedence. This can overload the process "
                 "if it's too often."},
        Options.CheckPeriod);
    // An empty work directory would put the reports into the root directory.
    command.AddText(
        {.Long = "workdir", .Short = "w", .Help = "Working base directory.", .NonEmpty = true},
        Options.WorkDir);
}

std::string replaceActionPlaceholder(std::string_view action, std::int32_t pid,
                                     std::string_view workDir) {
    return util::ReplacePlaceholders(action, std::to_string(pid), workDir);
}

void testAction(watcher::Action& action) {
    if (auto ran = action.Run(); !ran) {
        util::log::Error("Action `{}` failed. {}", action.Script, ran.error());
    } else {
        util::log::Info("Action `{}` finished ok.", action.Script);
    }
    const std::string rule(20, '-');
    fmt::print("OUTPUT:\n{}\n{}\n{}\n", rule, action.Output, rule);
    std::fflush(stdout);
}

void doWatch(Platform& platform, const Invocation& invocation) {
    auto action = std::make_unique<watcher::Action>(platform.Runner, platform.Files);
    action->SetCommandLine(Options.Action, std::to_string(Options.Pid), Options.WorkDir);
    action->WorkDir = Options.WorkDir;

    if (Options.Test) {
        util::log::Info("Test mode. Process {}. Action {}", Options.Pid, action->Script);
        testAction(*action);
        return;
    }
    // Without a trigger the watch could never fire.
    if (Options.Triggers.empty()) {
        util::log::Fatal("error with the triggers {}, a watch needs at least one trigger",
                         util::FormatList(Options.Triggers));
    }

    // The invocation holds the list for the rest of the run, so the watched record outlives Start.
    const auto& processes = invocation.Discovery.Runtimes(platform.Processes, platform.Runner);
    if (!processes) {
        util::log::Fatal("{}", processes.error());
    }
    const processlocator::VarnProcess* found = nullptr;
    for (const processlocator::VarnProcess& process : *processes) {
        if (process.Pid == Options.Pid) {
            found = &process;
            break;
        }
    }
    if (found == nullptr) {
        util::log::Error("Process ID {} not found or it's not a Varn process.\n", Options.Pid);
        util::log::Info("Available Varn processes:");
        for (const processlocator::VarnProcess& process : *processes) {
            util::log::Debug("{}", process.ToValueString());
            fmt::print("{} {}\n", process.Pid, util::EscapeControls(process.VarnHome));
            // Each line goes out before the next record is logged, also into a shared pipe.
            std::fflush(stdout);
        }
        return;
    }

    auto triggers = parseTriggers(platform, Options.Triggers, *found);
    if (!triggers) {
        util::log::Fatal("error with the triggers {}, {}", util::FormatList(Options.Triggers),
                         triggers.error());
    }
    action->VarnProcess = found;

    watcher::VarnProcessWatcher watch(platform.Events, platform.Daemonizer, platform.Clock,
                                      platform.Processes);
    watch.Triggers = std::move(*triggers);
    watch.Action = std::move(action);
    watch.CheckPeriod = Options.CheckPeriod;
    watch.Recurrences = Options.Occurrences;
    watch.VarnProcess = found;
    watch.Daemon = Options.Daemon;
    watch.WorkDir = Options.WorkDir;
    watch.Debug = Options.Debug;
    watch.Start();
}

}  // namespace trevlin::cmd
