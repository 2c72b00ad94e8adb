// The watch command: options, example text and the run function.
#include "cmd/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

#include "cmd/daemon.hpp"
#include "cmd/follow.hpp"
#include "cmd/integerOption.hpp"
#include "platform/clock.hpp"
#include "platform/commandRunner.hpp"
#include "platform/events.hpp"
#include "platform/host.hpp"
#include "processlocator/processlocator.hpp"
#include "processlocator/selector.hpp"
#include "util/byteSize.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/action.hpp"
#include "watcher/evidence.hpp"
#include "watcher/heartbeat.hpp"
#include "watcher/metricsFile.hpp"
#include "watcher/watchContext.hpp"
#include "watcher/watchPlan.hpp"
#include "watcher/watcher.hpp"

namespace trevlin::cmd {

// Defines the watch command: its options and their checks, the one-off test run of an action, and
// the start of a watch. The parser writes straight into one shared WatchOptions, which the run
// function then reads. doWatch takes it from there: it refuses stray words and an unowned --match
// as root, then either runs the action once through testAction or turns the options into a
// WatchRequest with RequestOf, picks the runtime and calls StartWatch. StartWatch attaches the
// follower, metrics, heartbeat and uploads before it starts the watcher, and they must outlive
// that call.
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

// Binds each option to a field that the parser fills. Values usable as they are go directly into
// options.Request; those that still need converting or combining (the report bound, the action
// user, the pid file, match text, unit and triggers) stay in WatchOptions until RequestOf and
// selectorOf translate them. A new option of the second sort needs a line in those functions too,
// or the watch never sees it.
void setUpWatch(Command& command, WatchOptions& options) {
    command.AddSwitch({.Long = "daemon", .Help = "Run the Daemon mode."}, options.Request.Daemon);
    command.AddSwitch({.Long = "test",
                       .Help = "Just run the action configured. Useful the test and tune the "
                               "action. With this option the watch process doesn't begin."},
                      options.Test);
    // No range is given here. The example text passes -1, so a lower bound of 0 would refuse a
    // documented command line.
    command.AddInteger({.Long = "occurrences",
                        .Short = "o",
                        .Help = "Number of occurrences before stop. 0 means infinity."},
                       options.Request.Occurrences);
    AddSharedWatchOptions(command, options.Request.CheckPeriod, options.Request.WorkDir);
    // The number becomes std::chrono::seconds unchanged in testedAction, so this range is what
    // keeps a negative limit out of a test run.
    command.AddInteger(
        {.Long = "timeout",
         .Help = "The longest (in seconds) the action or a script trigger may run. When it is "
                 "reached, the program is stopped (SIGTERM to its process group, SIGKILL 5 "
                 "seconds later): the action's report ends with a line saying so, a script "
                 "trigger counts as failed. 0 means no limit."},
        options.Request.Timeout, 0, MaxTimeSeconds);
    // The lowest value, 1, fires on the first check that holds. With 3, checks that go true, true,
    // false, true, true, true fire at the sixth, because the false one starts the count again.
    command.AddInteger(
        {.Long = "for",
         .Help = fmt::format("A {} trigger fires only when its condition has held on this many "
                             "consecutive checks; a script trigger, when its script has failed "
                             "this many times in a row. time and cron triggers ignore it.",
                             watcher::triggers::ComparingKindNames())},
        options.Request.HoldChecks, 1);
    command.AddInteger(
        {.Long = "cooldown",
         .Help = "After an action, no action starts for this many seconds, whatever fires; the "
                 "checks go on and a firing meanwhile is logged as skipped and not counted. 0 "
                 "means no cooldown."},
        options.Request.Cooldown, 0, MaxTimeSeconds);
    command.AddInteger(
        {.Long = "min-free",
         .Help = "Before each action: when the work directory's file system has less than this "
                 "many MiB free, the action is skipped with a warning and not counted. 0 means "
                 "no check."},
        options.Request.MinFreeMiB, 0);
    // Taken as text because of the unit letter. The check below refuses what cannot be parsed, and
    // RequestOf parses it a second time to get the number.
    command.AddText(
        {.Long = "max-report",
         .Help = "The most output one run of the action may write into its report: bytes, or "
                 "with K, M or G for KiB, MiB or GiB. At the bound the action is stopped "
                 "(SIGTERM to its process group, SIGKILL 5 seconds later), the report ends with "
                 "a line saying so and the action counts as failed; the same happens when, "
                 "while the output streams, the free space falls below --min-free (measured "
                 "every 8 MiB). 0 means no bound."},
        options.MaxReport);
    command.AddText(
        {.Long = "action-user",
         .Help = "root: when trevlin runs as root, run the action and script triggers as root "
                 "(for a core dump, perf) instead of as the runtime's user. The runtime's user "
                 "can then act with root's rights through them."},
        options.ActionUser);
    // Runs on the values as they stand after parsing, given or not, so the default of MaxReport
    // has to be a valid size as well. A returned text is the error to show; an empty string means
    // the options pass. RequestOf relies on both rules: it has only a fallback for a bad size and
    // compares the user with "root" alone.
    command.AddCheck([&options] {
        if (auto size = util::ParseByteSize(options.MaxReport); !size) {
            return fmt::format("invalid argument {} for \"--max-report\" flag: {}",
                               util::Quote(options.MaxReport), size.error().Message);
        }
        if (!options.ActionUser.empty() && options.ActionUser != "root") {
            return fmt::format(
                "invalid argument {} for \"--action-user\" flag: the one value is root (the "
                "action runs as the runtime's user without it)",
                util::Quote(options.ActionUser));
        }
        return std::string();
    });
    command.AddInteger(
        {.Long = "history",
         .Help = "Keep the figures of the last N checks (UTC time and each trigger's value; - "
                 "when it could not be read) and end each report with what fired, with its "
                 "value and limit, how the action ended and how long it ran, and these figures "
                 "as a table. With --test only how the action ended. 0 means reports without "
                 "it; at most 1000."},
        options.Request.History, 0);
    command.AddInteger(
        {.Long = "keep",
         .Help = "Once this watch has written more than N reports, remove the oldest until N "
                 "remain, each with its companions (the files whose names start with the "
                 "report's name without .txt followed by a dot) that are regular files of "
                 "trevlin's or the runtime's user. Only files this watch wrote are removed. 0 "
                 "means keep all."},
        options.Request.Keep, 0);
    command.AddInteger(
        {.Long = "heartbeat",
         .Help = "Log \"Still watching process N: C checks, F firings\" (with the time of the "
                 "last firing) at the first check after every this many seconds, so that a "
                 "healthy watch says so in its log. 0 means none."},
        options.Request.Heartbeat, 0, MaxTimeSeconds);
    // An empty path is refused because StartWatch reads an empty Metrics as "no metrics file": the
    // option would otherwise be dropped without a word.
    command.AddText(
        {.Long = "metrics",
         .Help = "After every check, write the watch's figures to this file in the Prometheus "
                 "text format (each trigger's last figure, firings, failed actions, the watched "
                 "pid), replaced in one step; e.g. into the node exporter's textfile directory "
                 "as trevlin.prom.",
         .NonEmpty = true},
        options.Request.Metrics);
    // The same constant feeds the help text and the upper bound, so the two cannot drift apart
    // when it changes.
    command.AddInteger(
        {.Long = "threads",
         .Help = fmt::format(
             "Each check reads the processor time of every thread of the runtime, and each "
             "report ends with the N threads that used the most since the previous check: id, "
             "the same in hex as a thread dump's nid=0x..., share of one core and name. A "
             "firing at the first check measures one second for it. 0 means no such section; "
             "at most {}.",
             watcher::MaxThreadsShown)},
        options.Request.Threads, 0, watcher::MaxThreadsShown);
    command.AddInteger(
        {.Long = "repeat",
         .Help = fmt::format("Each firing runs the action N times, --gap seconds apart, all into "
                             "the one report, each run headed by its number and UTC time and "
                             "told it in TREVLIN_RUN; --timeout applies to each run. A stop ends "
                             "the series: no further run starts. 1 to {}.",
                             watcher::MaxRepeat)},
        options.Request.Repeat, 1, watcher::MaxRepeat);
    // The gap counts from the end of a run, not from its start: three runs of 5 seconds with a gap
    // of 10 take 5 + 10 + 5 + 10 + 5 = 35 seconds.
    command.AddInteger({.Long = "gap",
                        .Help = "With --repeat: seconds from the end of one run to the start of "
                                "the next."},
                       options.Request.Gap, 0, MaxTimeSeconds);
    // An empty destination stands for "no upload" further on, where StartWatch decides whether the
    // metrics count queued uploads, so an empty argument is refused here.
    command.AddText(
        {.Long = "upload",
         .Help = "s3://BUCKET[/PREFIX]: copy each report, and each companion file beside it, to "
                 "S3-compatible object storage, as PREFIX/<host name>/<file name>, from a queue "
                 "in the work directory that survives the watch. Credentials come from "
                 "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, else the shared "
                 "credentials file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, profile "
                 "AWS_PROFILE or default), which only its owner may read.",
         .NonEmpty = true},
        options.Request.Upload.Destination);
    command.AddText({.Long = "upload-endpoint",
                     .Help = "The store's URL (https://host[:port]; http:// with a warning). "
                             "Default: the public service of the region.",
                     .NonEmpty = true},
                    options.Request.Upload.Endpoint);
    command.AddText({.Long = "upload-region",
                     .Help = "The store's region, part of each signature. Default: AWS_REGION, "
                             "else us-east-1.",
                     .NonEmpty = true},
                    options.Request.Upload.Region);
    command.AddSwitch({.Long = "upload-path-style",
                       .Help = "Address objects as URL/BUCKET/KEY, as an endpoint given by "
                               "address or with a port always is; otherwise BUCKET.HOST/KEY."},
                      options.Request.Upload.PathStyle);
    // The three settings mean nothing without a destination. The test is on whether a flag was
    // given, not on its value, and the first one in list order that lacks "upload" is the one
    // named in the error.
    command.AddCheck([&command] {
        for (const char* name : {"upload-endpoint", "upload-region", "upload-path-style"}) {
            if (command.IsSet(name) && !command.IsSet("upload")) {
                return fmt::format(R"(flag "{}" needs "upload")", name);
            }
        }
        return std::string();
    });
    // This option carries the rule that some selector must be given: it is required unless one of
    // the other three is set. The check further down handles the opposite case, more than one.
    command.AddInteger({.Long = "pid",
                        .Short = "p",
                        .Help = "Varn Runtime process id",
                        .Required = true,
                        .RequiredUnless = {"pid-file", "match", "unit"}},
                       options.Request.Select.Pid);
    // NonEmpty matters for this option, --match and --unit alike: selectorOf takes an empty text
    // as "not given" and would go on to the next selector, in the end to the pid.
    command.AddText({.Long = "pid-file",
                     .Help = "Watch the Varn Runtime whose process id is written in this file (as "
                             "services write it), instead of --pid.",
                     .NonEmpty = true},
                    options.PidFile);
    command.AddText({.Long = "match",
                     .Help = "Watch the one Varn Runtime whose command line contains this text "
                             "(case-sensitive), instead of --pid.",
                     .NonEmpty = true},
                    options.Match);
    command.AddText({.Long = "unit",
                     .Help = "Watch the one Varn Runtime in this systemd service's cgroup "
                             "(system.slice/NAME; \".service\" is added to a name without a "
                             "type), instead of --pid.",
                     .NonEmpty = true},
                    options.Unit);
    // An empty user means that none was asked for, which is how matchNeedsUser and the pinning of
    // the user in doWatch read it. An empty argument must therefore not get through.
    command.AddText(
        {.Long = "user",
         .Help = "Watch the runtime only when it runs as this user (a name or a user id; its real "
                 "user). Needed with --match when trevlin runs as root.",
         .NonEmpty = true},
        options.Request.Select.User);
    command.AddSwitch(
        {.Long = "follow",
         .Help =
             "With --pid-file, --match or --unit: wait for the runtime when it is not running, and "
             "when it ends, wait for it to start again and go on watching the new process."},
        options.Request.Follow);
    command.AddSwitch(
        {.Long = "post-mortem",
         .Help = "When the watched runtime ends, write watch_pid<PID>_end_<UTC time>UTC.txt in the "
                 "work directory: the process block, how it ended (killed by the out-of-memory "
                 "killer, crashed, killed by a signal, exited with a status, or not known), its "
                 "crash log, its heap dump, its memory group's figures and, with --history, the "
                 "last checks. Not an occurrence; runs no action."},
        options.Request.PostMortem);
    // Counts the selectors given: "-p 10 --match app" makes 1 + 1 = 2 and is refused. With at most
    // one left, the order in which selectorOf tries them cannot hide a choice of the user. The
    // unit name is parsed here just for its error; selectorOf parses it again for the full name.
    command.AddCheck([&command, &options] {
        const int selectors =
            static_cast<int>(command.IsSet("pid")) + static_cast<int>(command.IsSet("pid-file")) +
            static_cast<int>(command.IsSet("match")) + static_cast<int>(command.IsSet("unit"));
        if (selectors > 1) {
            return std::string(
                R"(only one of the flags "pid", "pid-file", "match", "unit" may be set)");
        }
        if (command.IsSet("follow") && command.IsSet("pid")) {
            return std::string(
                R"(flag "follow" needs "pid-file", "match" or "unit": a process id never comes )"
                "back");
        }
        if (command.IsSet("unit")) {
            if (auto unit = processlocator::ParseUnitName(options.Unit); !unit) {
                return fmt::format(R"(invalid argument for "--unit" flag: {})",
                                   unit.error().Message);
            }
        }
        return std::string();
    });
    // Kept as raw text: RequestOf parses the expressions, so a malformed trigger is reported by
    // the run and not by the parser. A --test run returns before that point and does not look at
    // them.
    command.AddTextList(
        {.Long = "trigger",
         .Short = "t",
         .Help = fmt::format("Triggers to use, it's in the format <trigger>OP<value> "
                             "where:\ttrigger\tcan be {} (see `trevlin help triggers`)\nvalue\tis "
                             "a valid value for the trigger\noperator\t=,<,>\ni.e. -t heap>80",
                             watcher::triggers::TriggerKindNames()),
         .Required = true},
        options.Triggers);
    command.AddText({.Long = "action",
                     .Short = "a",
                     .Help = "Action script to run. The strings <PID>, <WORKDIR> will be replace "
                             "with the pid and workdir parameters respectively.",
                     .Required = true},
                    options.Request.Action);
}

}  // namespace

// The three functions of the definition share ownership of one WatchOptions, so it lives as long
// as any of them does and the references bound in setUpWatch stay valid through parsing. What to
// run is passed in, so the command can be set up without naming doWatch.
CommandDefinition WatchCommand(WatchRun run) {
    // The set-up fills the options while the command line is parsed; the run reads them after.
    auto options = std::make_shared<WatchOptions>();
    return CommandDefinition{
        CommandInfo{"watch", "w", std::string(watchDescription), std::string(watchDescription),
                    std::string(WatchExample)},
        [options](Command& command) { setUpWatch(command, *options); },
        [options, run = std::move(run)](Platform& platform, const Invocation& invocation) {
            return run(platform, invocation, *options);
        },
        // A test run looks for no process.
        [options](const Platform&, const Invocation&) { return !options->Test; }};
}

// Both references are bound to the options and written during parsing, so the caller's variables
// must live until then. The period has no lower limit of its own: 0 and negative numbers are
// within the range given, and just the upper end is held to MaxTimeSeconds.
void AddSharedWatchOptions(Command& command, std::int64_t& checkPeriod, std::string& workDir) {
    command.AddInteger(
        {.Long = "checkperiod",
         .Short = "c",
         .Help = "How often this tool checks the triggers (in seconds). If you use a 'time' "
                 "trigger, the lower value will takes precedence. This can overload the process "
                 "if it's too often."},
        checkPeriod, std::numeric_limits<std::int64_t>::min(), MaxTimeSeconds);
    // An empty work directory would put the reports into the root directory.
    command.AddText(
        {.Long = "workdir", .Short = "w", .Help = "Working base directory.", .NonEmpty = true},
        workDir);
}

namespace {

/// Copies the action's output to standard output as it arrives.
class StandardOutputSink final : public platform::OutputSink {
public:
    // Passes the length along, so bytes such as NUL go through unchanged. It writes to the same
    // stdio stream as the fmt::print calls around it, which keeps the output between the two
    // rules; testAction flushes at the end.
    void Write(std::string_view bytes) override {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
};

}  // namespace

// Runs the action once between two rules and returns whether it succeeded, which doWatch turns
// into the exit status. A null clock means that no line about the ending and the duration is
// printed. The action belongs to the caller and is handed back without its link to events.
bool testAction(watcher::Action& action, platform::EventSource& events,
                std::vector<platform::EnvironmentVariable> environment, platform::Clock* clock) {
    // The action runs in a process group of its own, out of reach of a terminal's interrupt: the
    // stop signals are taken here and passed on to it, as in a watch.
    constexpr std::chrono::hours unusedPeriod{24};
    // The event source wants a period, but only its stop signals matter here, so the period is one
    // that a test run is not expected to reach. When listening fails the action still runs, just
    // without a Stop to ask.
    if (auto listening = events.Start(unusedPeriod); listening) {
        action.Stop = &events;
    } else {
        util::log::Debug("Stop signals are not passed on to the action: {}", listening.error());
    }
    const std::string rule(20, '-');
    fmt::print("OUTPUT:\n{}\n", rule);
    StandardOutputSink sink;
    std::chrono::steady_clock::time_point started{};
    if (clock != nullptr) {
        started = clock->Monotonic();
    }
    const watcher::ActionRun run = action.Run(sink, std::move(environment));
    // The ending line must start on a line of its own: output that stopped in the middle of a
    // line, such as "done" without a newline, gets one first. The error is passed as an optional
    // text, and an empty optional stands for success.
    if (clock != nullptr) {
        fmt::print("{}{}", run.AtLineStart ? "" : "\n",
                   watcher::ActionEndLine(
                       run.Ran ? std::nullopt : std::optional<std::string>(run.Ran.error().Message),
                       clock->Monotonic() - started));
    }
    fmt::print("\n{}\n", rule);
    // Standard output may be buffered, so it is pushed out before the result is logged below;
    // otherwise the log record could appear ahead of the output it speaks of.
    std::fflush(stdout);
    events.Stop();
    // The action outlives this call, so it must not keep a pointer to an event source that has
    // been stopped.
    action.Stop = nullptr;
    if (run.Ending == platform::RunEnding::TimedOut || run.Ending == platform::RunEnding::Stopped) {
        // Said already, by the action.
    } else if (!run.Ran) {
        util::log::Error("Action `{}` failed. {}", action.Script, run.Ran.error());
    } else {
        util::log::Info("Action `{}` finished ok.", action.Script);
    }
    // Runs that timed out or were stopped skip the messages above, but their result still comes
    // from run.Ran like that of the others.
    return run.Ran.has_value();
}

namespace {

/// The selector of options: --pid-file, else --match, else --unit, else --pid.
watcher::Selector selectorOf(const WatchOptions& options) {
    using processlocator::SelectorKind;
    const std::string& user = options.Request.Select.User;
    // Emptiness is the sign for "not given". The command line's check lets at most one selector
    // through, so the order matters only to callers that fill WatchOptions themselves. doWatch and
    // RequestOf both come here, so messages and selection speak of the same runtime.
    if (!options.PidFile.empty()) {
        return {.Kind = SelectorKind::PidFile, .Pid = 0, .Text = options.PidFile, .User = user};
    }
    if (!options.Match.empty()) {
        return {.Kind = SelectorKind::Match, .Pid = 0, .Text = options.Match, .User = user};
    }
    if (!options.Unit.empty()) {
        // The command line's check has refused a name that is none.
        return {.Kind = SelectorKind::Unit,
                .Pid = 0,
                .Text = processlocator::ParseUnitName(options.Unit).value_or(options.Unit)};
    }
    // The parser has written --pid and --user directly into this selector, so it is returned as it
    // stands.
    return options.Request.Select;
}

/// The action of a --test run: the action of request, its placeholders filled with pid.
watcher::Action testedAction(Platform& platform, const watcher::WatchRequest& request,
                             std::int32_t pid) {
    watcher::Action action(platform.Runner, platform.Files);
    // Fills the placeholders: for pid 4711 and the work directory /tmp/w, "echo <PID> <WORKDIR>"
    // becomes "echo 4711 /tmp/w".
    action.SetCommandLine(request.Action, std::to_string(pid), request.WorkDir);
    action.WorkDir = request.WorkDir;
    action.TimeLimit = std::chrono::seconds(request.Timeout);
    // As in a watch: the runtime's user, whom the action serves, unless root is asked for.
    if (pid > 0 && !request.ActionAsRoot) {
        // Three outcomes: a known identity is the user the action runs as; ENOENT, the process
        // being gone, leaves RunAs as the action was built; any other error picks the overflow id,
        // so that failing to read the owner does not widen the action's rights.
        if (auto runtime = platform.Processes.Identity(pid)) {
            action.RunAs = *runtime;
        } else if (runtime.error().Errno != ENOENT) {
            // Never root for a process whose user cannot be told.
            constexpr std::uint32_t overflowId = 65534;
            action.RunAs = platform::UserIdentity{overflowId, overflowId, {}};
        }
    }
    return action;
}

}  // namespace

// Makes the request a watch works with from the parsed options. Only a trigger can make it fail.
// The other converted values were checked during parsing, so their fallbacks matter just to a
// caller that skipped that.
util::Result<watcher::WatchRequest> RequestOf(const WatchOptions& options,
                                              const GlobalOptions& globals) {
    // Works on a copy: doWatch still reads the options afterwards, for instance to list the
    // trigger texts in an error.
    watcher::WatchRequest request = options.Request;
    request.Debug = globals.Debug;
    request.Select = selectorOf(options);
    // Checked when the command line was parsed.
    request.MaxReport = util::ParseByteSize(options.MaxReport).value_or(watcher::DefaultMaxReport);
    // An exact comparison, so any other text leaves the action with the runtime's user. A test run
    // does not come through here and repeats this line in doWatch.
    request.ActionAsRoot = options.ActionUser == "root";
    // The parsed triggers replace whatever the copy brought along and keep the order of the
    // command line. The first expression that fails ends the conversion, so an error speaks of one
    // trigger even when several are wrong.
    request.Triggers.clear();
    for (const std::string& expression : options.Triggers) {
        auto trigger = watcher::ParseTrigger(expression);
        if (!trigger) {
            return tl::unexpected(trigger.error());
        }
        request.Triggers.push_back(std::move(*trigger));
    }
    return request;
}

// StartWatch calls this for the check beforehand and again for the build, so both look at the
// triggers through the same platform services.
watcher::triggers::TriggerFacilities TriggerFacilitiesOf(Platform& platform) {
    return {platform.Processes, platform.Runner, platform.Clock, platform.Files};
}

// Checks the request, builds the watch, attaches its helpers and starts it. A null follower means
// that this one process is watched, and waiting then has no effect. The failures here go to Fatal,
// and the code after them relies on it not returning, since it uses the values that would be
// missing.
void StartWatch(Platform& platform, const watcher::WatchRequest& request,
                const processlocator::VarnProcess& process, watcher::Follower* follower,
                bool waiting) {
    // Said before anything starts, also before a daemon copy is launched: such a watch would only
    // log an error at every check. A watch that waits for its runtime checks each one it finds.
    if (auto works = watcher::CheckRequestCanWork(request, process, TriggerFacilitiesOf(platform));
        !works) {
        util::log::Fatal("Can't start the watch: {}", works.error());
    }
    auto spec = watcher::BuildWatch(request, process, TriggerFacilitiesOf(platform));
    if (!spec) {
        // Turns the parsed triggers back into text, because the original expressions are not part
        // of the request.
        std::vector<std::string> expressions;
        for (const watcher::TriggerSpec& trigger : request.Triggers) {
            expressions.push_back(watcher::TriggerArg(trigger));
        }
        util::log::Fatal("error with the triggers {}, {}", util::FormatList(expressions),
                         spec.error());
    }
    // Declared before the watch, which is given it by reference, so that it is destroyed after the
    // watch. The spec is moved into the watch in the next statement and must not be read from then
    // on.
    DaemonHandOver handOver(platform.Daemonizer, platform.Clock);
    watcher::VarnProcessWatcher watch(std::move(*spec), process, platform.Events, handOver,
                                      platform.Clock, platform.Processes);
    if (follower != nullptr) {
        watch.FollowWith(*follower, waiting);
    }
    // Declared outside the block because the watch is told to observe the object, which therefore
    // has to live until Start returns. It stays null when no metrics file was asked for.
    std::unique_ptr<watcher::MetricsFile> metrics;
    if (!request.Metrics.empty()) {
        // Opened before the start, so a file that cannot be opened ends the command at once
        // instead of failing at a later check.
        auto opened = watcher::MetricsFile::Open(platform.Files, request.Metrics,
                                                 {.Follow = follower != nullptr});
        if (!opened) {
            util::log::Fatal("Can't start the watch: {}", opened.error());
        }
        metrics = std::move(*opened);
        if (!request.Upload.Destination.empty()) {
            // The callback holds the watch by reference. That works because metrics is declared
            // after the watch and so is destroyed before it.
            metrics->CountUploadsWith([&watch] { return watch.QueuedUploads(); });
        }
        watch.Observe(*metrics);
    }
    // Built even when the interval is 0, so that it has the lifetime of the whole function; with 0
    // it is not attached and logs nothing.
    watcher::Heartbeat heartbeat(platform.Clock, std::chrono::seconds(request.Heartbeat),
                                 request.Select.Description());
    if (request.Heartbeat > 0) {
        watch.Observe(heartbeat);
    }
    if (platform.Uploads != nullptr) {
        watch.UploadWith(*platform.Uploads);
    }
    // Comes last: the observers, the follower and the uploads have to be attached by now. Several
    // of them are locals of this function, so they last only until this call returns.
    watch.Start();
}

namespace {

/// The pid that fills "<PID>" in test mode, which describes no runtime: the pid given (of the
/// user asked for, when one is), or the one runtime that the pid file or the text names. Fails
/// with what a watch would say otherwise: a pid of 0 would reach every runtime through some
/// actions.
util::Result<std::int32_t> testPid(Platform& platform, const processlocator::Selector& selector) {
    // A pid given directly is checked for its sign and its user but not for being a Varn runtime.
    // The other selectors are searched for among the running processes.
    if (selector.Kind == processlocator::SelectorKind::Pid) {
        if (selector.Pid <= 0) {
            return util::Fail(
                fmt::format("Process ID {} not found or it's not a Varn process.", selector.Pid));
        }
        if (auto user =
                processlocator::CheckRuntimeUser(selector, platform.Processes, selector.Pid);
            !user) {
            return util::Fail(fmt::format("No Varn runtime {}: {}", selector.Description(),
                                          user.error().Message));
        }
        return selector.Pid;
    }
    const auto pids = processlocator::SelectRuntimes(
        selector, processlocator::RuntimeCommandLines(platform.Processes), platform.Files,
        platform.Processes, platform.Host.ExecutablePath().value_or(""));
    // The order counts: a failed search is told apart from several matches and from none, and
    // front() is valid only once the list is known to hold exactly one pid.
    if (!pids) {
        return util::Fail(
            fmt::format("No Varn runtime {}: {}", selector.Description(), pids.error().Message));
    }
    if (pids->size() > 1) {
        return util::Fail(processlocator::SeveralMatches(selector.Text, *pids));
    }
    if (pids->empty()) {
        return util::Fail(fmt::format("No Varn runtime {}", selector.Description()));
    }
    return pids->front();
}

/// The rule that makes --match wait for --user when run as root; empty when it holds.
std::string matchNeedsUser(Platform& platform, const processlocator::Selector& selector) {
    // Applies only when all three conditions meet: selecting by text, no user given, and superuser
    // rights. Root with --match app gets the message; adding --user, or running as another user,
    // gives the empty string. doWatch asks before the test branch, so the rule covers test runs
    // too.
    if (selector.Kind != processlocator::SelectorKind::Match || !selector.User.empty() ||
        !platform.Processes.Superuser()) {
        return {};
    }
    return R"(flag "match" needs "user" when trevlin runs as root: any user can start a process )"
           "whose command line holds the text";
}

/// Lists the runtimes found, as for a pid that names none.
void listRuntimes(const std::vector<processlocator::VarnProcess>& processes) {
    util::log::Info("Available Varn processes:");
    for (const processlocator::VarnProcess& process : processes) {
        // The full record goes to the debug log, while standard output gets just the pid and home.
        // The home is data of another process, so its control characters are escaped before they
        // reach the terminal.
        util::log::Debug("{}", process.ToValueString());
        fmt::print("{} {}\n", process.Pid, util::EscapeControls(process.VarnHome));
        // Each line goes out before the next record is logged, also into a shared pipe.
        std::fflush(stdout);
    }
}

}  // namespace

// Goes through the refusals first, then the test run, then the watch. Returns 1 when the usage
// rule for --match is broken, when no single runtime can be settled on or when a tested action
// fails, and 0 after a watch or a successful test.
int doWatch(Platform& platform, const Invocation& invocation, const WatchOptions& options) {
    // Words that no option took: most often the rest of an action that was not quoted, which
    // would otherwise run without its arguments.
    if (!invocation.Args.empty()) {
        std::string words;
        // Rebuilds the command that was probably meant: for -a echo hello world the action is
        // "echo" and the leftover words are "hello" and "world", so the hint suggests "echo hello
        // world" as one quoted argument.
        std::string quotedAction = options.Request.Action;
        for (const std::string& word : invocation.Args) {
            // Appended piece by piece: g++ 12 at -O3 takes `"literal" + std::string` for an
            // overlapping copy (a false -Wrestrict).
            if (!words.empty()) {
                words += ' ';
            }
            words += util::Quote(word);
            quotedAction += ' ';
            quotedAction += word;
        }
        util::log::Fatal("Can't start the watch: no option takes {}; quote the action: -a {}",
                         words, util::Quote(quotedAction));
    }
    const watcher::Selector selector = selectorOf(options);
    if (const std::string usage = matchNeedsUser(platform, selector); !usage.empty()) {
        // Written to standard error as a usage error and not through the log, then flushed before
        // the process goes on to end.
        std::fputs(fmt::format("Error: {}\n", usage).c_str(), stderr);
        std::fflush(stderr);
        return 1;
    }
    if (options.Test) {
        const auto named = testPid(platform, selector);
        if (!named) {
            // The action is not run: without the one runtime it was meant for, <PID> would name
            // none, or one that was not meant.
            util::log::Error("{}", named.error());
            // A test run is exempt from the discovery made before other runs (see WatchCommand),
            // so the list has to be collected here. If that fails too, just the heading is shown.
            // For a plain pid no list is given.
            if (selector.Kind != processlocator::SelectorKind::Pid) {
                const auto found = processlocator::DetectVarnProcesses(
                    platform.Processes, platform.Host, platform.Files, platform.Runner);
                listRuntimes(found ? *found : std::vector<processlocator::VarnProcess>{});
            }
            return 1;
        }
        const std::int32_t pid = *named;
        // A test run does not pass through RequestOf, so the one converted value that testedAction
        // reads is filled in on the copy by hand.
        watcher::WatchRequest tested = options.Request;
        tested.ActionAsRoot = options.ActionUser == "root";
        auto action = testedAction(platform, tested, pid);
        util::log::Info("Test mode. Process {}. Action {}", pid, action.Script);
        // No process was looked for and no report is written: the run stands for the first
        // occurrence of a watch of the pid given, without a trigger or a report.
        processlocator::VarnProcess asked;
        asked.Pid = pid;
        // Its namespaces decide where the action runs, as in a watch.
        if (const auto ns = platform.Processes.Namespaces(pid)) {
            asked.OtherPidNamespace = ns->OtherPidNamespace;
            asked.OtherMountNamespace = ns->OtherMountNamespace;
            asked.OtherTmp = ns->OtherTmp;
        }
        // Only the address is stored, in the action and in the context below. The record lives in
        // this block, which lasts until testAction has returned.
        action.VarnProcess = &asked;
        const watcher::WatchContext context{&asked,
                                            platform.Files.AbsoluteDir(options.Request.WorkDir), 0};
        // The clock is passed only with --history, which for a test run adds the line on how the
        // action ended and how long it took; otherwise testAction gets null and leaves it out.
        return testAction(action, platform.Events,
                          watcher::ContextEnvironment(context, std::nullopt),
                          options.Request.History > 0 ? &platform.Clock : nullptr)
                   ? 0
                   : 1;
    }
    // Without a trigger the watch could never fire.
    if (options.Triggers.empty()) {
        util::log::Fatal("error with the triggers {}, a watch needs at least one trigger",
                         util::FormatList(options.Triggers));
    }
    auto request = RequestOf(options, invocation.Globals);
    if (!request) {
        util::log::Fatal("error with the triggers {}, {}", util::FormatList(options.Triggers),
                         request.error());
    }

    // Held for the rest of the run, so the watched record outlives the watch.
    const Runtimes processes = DiscoveredRuntimes(invocation);
    // A discovery that failed surfaces here, when the list is needed. It ends the command even
    // with --follow, because the selection below reads the list.
    if (!processes) {
        util::log::Fatal("{}", processes.error());
    }
    // The result points into the discovered list instead of copying from it, which is why that
    // list is kept until the function ends.
    const auto selected =
        watcher::FindSelected(request->Select, *processes, platform.Files, platform.Processes,
                              platform.Host.ExecutablePath().value_or(""));
    // Set only when exactly one runtime was selected. A failed selection, none and several all
    // give null; with --follow each of them means waiting, and without it the branch below tells
    // them apart.
    const processlocator::VarnProcess* found =
        selected && selected->size() == 1 ? selected->front() : nullptr;
    // A followed runtime that is not there (yet), or not alone, is waited for.
    if (found == nullptr && !request->Follow) {
        if (!selected) {
            util::log::Error("No Varn runtime {}: {}", selector.Description(), selected.error());
        } else if (selected->size() > 1) {
            std::vector<std::int32_t> pids;
            for (const processlocator::VarnProcess* process : *selected) {
                pids.push_back(process->Pid);
            }
            // Which one was meant cannot be told, so none is watched.
            util::log::Error("{}", processlocator::SeveralMatches(selector.Text, pids));
            return 1;
        } else if (selector.Kind == processlocator::SelectorKind::Pid) {
            util::log::Error("Process ID {} not found or it's not a Varn process.\n", selector.Pid);
        } else {
            util::log::Error("No Varn runtime {}", selector.Description());
        }
        // Reached when the selection failed or found nothing. Several matches returned earlier,
        // since their message has already named the pids.
        listRuntimes(*processes);
        return 1;
    }
    // Without --follow, found cannot be null at this point: that case has returned above.
    if (!request->Follow) {
        StartWatch(platform, *request, *found);
        return 0;
    }
    // A runtime found again must be of the user the first one ran as: whoever else starts a
    // process the selector names must not have the watch's action run against it.
    if (found != nullptr && request->Select.User.empty()) {
        // Fills in only a missing user; one given with --user is kept.
        request->Select.User = processlocator::UserOf(platform.Processes, *found);
    }
    // Stands in for the runtime until a followed one is found; its triggers are never asked. It
    // is the running user's, so the check at start judges only what no runtime changes.
    processlocator::VarnProcess standIn;
    standIn.Owner = platform.Processes.CurrentUser().value_or("");
    // Created after the user has been filled in, because it is handed the request here and has to
    // look for later processes under that restriction.
    RuntimeFollower follower(platform, *request);
    StartWatch(platform, *request, found != nullptr ? *found : standIn, &follower,
               found == nullptr);
    return 0;
}

}  // namespace trevlin::cmd
