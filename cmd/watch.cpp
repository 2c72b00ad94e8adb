// The watch command: options, example text and the run function.
#include "cmd/watch.hpp"

#include "cmd/options.hpp"
#include "util/log.hpp"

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
    command.AddInteger({.Long = "pid", .Short = "p", .Help = "Varn Runtime process id", .Required = true},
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
    return CommandDefinition{
        CommandInfo{"watch", "w", std::string(watchDescription), std::string(watchDescription),
                    std::string(WatchExample)},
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
    command.AddText({.Long = "workdir", .Short = "w", .Help = "Working base directory."},
                    Options.WorkDir);
}

void doWatch(Platform& /*platform*/, const Invocation& /*invocation*/) {
    util::log::Error("The watch command is not available in this build.");
}

}  // namespace trevlin::cmd
