// The watch command: options, example text and the run function.
#include "cmd/watch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "cmd/common.hpp"
#include "cmd/options.hpp"
#include "platform/commandRunner.hpp"
#include "platform/events.hpp"
#include "processlocator/processlocator.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/action.hpp"
#include "watcher/watchContext.hpp"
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
        {.Long = "timeout",
         .Help = "The longest (in seconds) the action or a script trigger may run. When it is "
                 "reached, the program is stopped (SIGTERM to its process group, SIGKILL 5 "
                 "seconds later): the action's report ends with a line saying so, a script "
                 "trigger counts as failed. 0 means no limit."},
        Options.Timeout, 0);
    command.AddInteger(
        {.Long = "for",
         .Help = "A cpu, heap, thread or conns trigger fires only when its condition has held on "
                 "this many consecutive checks; a script trigger, when its script has failed "
                 "this many times in a row. time and cron triggers ignore it."},
        Options.HoldChecks, 1);
    command.AddInteger(
        {.Long = "cooldown",
         .Help = "After an action, no action starts for this many seconds, whatever fires; the "
                 "checks go on and a firing meanwhile is logged as skipped and not counted. 0 "
                 "means no cooldown."},
        Options.Cooldown, 0);
    command.AddInteger(
        {.Long = "min-free",
         .Help = "Before each action: when the work directory's file system has less than this "
                 "many MiB free, the action is skipped with a warning and not counted. 0 means "
                 "no check."},
        Options.MinFreeMiB, 0);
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

namespace {

/// Copies the action's output to standard output as it arrives.
class StandardOutputSink final : public platform::OutputSink {
public:
    void Write(std::string_view bytes) override {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
};

}  // namespace

bool testAction(watcher::Action& action, platform::EventSource& events,
                std::vector<platform::EnvironmentVariable> environment) {
    // The action runs in a process group of its own, out of reach of a terminal's interrupt: the
    // stop signals are taken here and passed on to it, as in a watch.
    constexpr std::chrono::hours unusedPeriod{24};
    if (auto listening = events.Start(unusedPeriod); listening) {
        action.Stop = &events;
    } else {
        util::log::Debug("Stop signals are not passed on to the action: {}", listening.error());
    }
    const std::string rule(20, '-');
    fmt::print("OUTPUT:\n{}\n", rule);
    StandardOutputSink sink;
    const watcher::ActionRun run = action.Run(sink, std::move(environment));
    fmt::print("\n{}\n", rule);
    std::fflush(stdout);
    events.Stop();
    action.Stop = nullptr;
    if (run.Ending == platform::RunEnding::TimedOut || run.Ending == platform::RunEnding::Stopped) {
        // Said already, by the action.
    } else if (!run.Ran) {
        util::log::Error("Action `{}` failed. {}", action.Script, run.Ran.error());
    } else {
        util::log::Info("Action `{}` finished ok.", action.Script);
    }
    return run.Ran.has_value();
}

int doWatch(Platform& platform, const Invocation& invocation) {
    // Words that no option took: most often the rest of an action that was not quoted, which
    // would otherwise run without its arguments and no word said.
    if (!invocation.Args.empty()) {
        std::string words;
        for (const std::string& word : invocation.Args) {
            // Appended piece by piece: g++ 12 at -O3 takes `"literal" + std::string` for an
            // overlapping copy (a false -Wrestrict).
            if (!words.empty()) {
                words += ' ';
            }
            words += util::Quote(word);
        }
        util::log::Warn("ignoring {}; quote the action", words);
    }
    auto action = std::make_unique<watcher::Action>(platform.Runner, platform.Files);
    action->SetCommandLine(Options.Action, std::to_string(Options.Pid), Options.WorkDir);
    action->WorkDir = Options.WorkDir;
    action->TimeLimit = std::chrono::seconds(Options.Timeout);

    if (Options.Test) {
        util::log::Info("Test mode. Process {}. Action {}", Options.Pid, action->Script);
        // No process was looked for and no report is written: the run stands for the first
        // occurrence of a watch of the pid given, without a trigger or a report.
        processlocator::VarnProcess asked;
        asked.Pid = Options.Pid;
        const watcher::WatchContext context{&asked, watcher::AbsoluteDir(Options.WorkDir), 0};
        return testAction(*action, platform.Events,
                          watcher::ContextEnvironment(context, std::nullopt))
                   ? 0
                   : 1;
    }
    // Without a trigger the watch could never fire.
    if (Options.Triggers.empty()) {
        util::log::Fatal("error with the triggers {}, a watch needs at least one trigger",
                         util::FormatList(Options.Triggers));
    }

    // The invocation holds the list for the rest of the run, so the watched record outlives Start.
    const auto& processes = invocation.Discovery.Runtimes(platform.Processes, platform.Host,
                                                          platform.Files, platform.Runner);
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
        return 1;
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
    watch.Timeout = Options.Timeout;
    watch.Recurrences = Options.Occurrences;
    watch.HoldChecks = Options.HoldChecks;
    watch.Cooldown = Options.Cooldown;
    watch.MinFreeMiB = Options.MinFreeMiB;
    watch.VarnProcess = found;
    watch.Daemon = Options.Daemon;
    watch.WorkDir = Options.WorkDir;
    watch.Debug = Options.Debug;
    watch.Start();
    return 0;
}

}  // namespace trevlin::cmd
