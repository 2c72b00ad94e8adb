// The watch loop and its start.
#include "watcher/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/clock.hpp"
#include "platform/daemonizer.hpp"
#include "platform/events.hpp"
#include "platform/processFacts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::watcher {
namespace {

namespace log = util::log;

/// Gives the signals back their usual effect on every way out of the loop.
class EventsGuard {
public:
    explicit EventsGuard(platform::EventSource& source) : events(source) {}
    EventsGuard(const EventsGuard&) = delete;
    EventsGuard& operator=(const EventsGuard&) = delete;
    ~EventsGuard() { events.Stop(); }

private:
    platform::EventSource& events;
};

}  // namespace

VarnProcessWatcher::VarnProcessWatcher(WatchSpec watchSpec,
                                       const processlocator::VarnProcess& watched,
                                       platform::EventSource& eventSource,
                                       platform::Daemonizer& daemonLauncher,
                                       platform::Clock& wallClock,
                                       platform::ProcessFacts& processFacts)
    : spec(std::move(watchSpec)),
      process(&watched),
      events(eventSource),
      daemonizer(daemonLauncher),
      clock(wallClock),
      processes(processFacts) {}

void VarnProcessWatcher::FollowWith(Follower& runtimeFollower, bool startWaiting) {
    follower = &runtimeFollower;
    waiting = startWaiting;
}

void VarnProcessWatcher::logProcess() const {
    // The record's texts come from another user's process and files.
    using util::EscapeControls;
    log::Info("Process ID {} (owner user {})", process->Pid, EscapeControls(process->Owner));
    log::Info("  Varn version {}, home: {}", EscapeControls(process->VarnVersion),
              EscapeControls(process->VarnHome));
    log::Info("  JDK home: {}", EscapeControls(process->JavaSdkHome));
}

void VarnProcessWatcher::Start() {
    // The timer cannot tick faster than once a second, and a period of zero would never tick.
    if (spec.CheckPeriod < 1) {
        log::Fatal("Invalid check period of {} seconds: it must be at least 1 second",
                   spec.CheckPeriod);
    }
    if (spec.HoldChecks < 1 || spec.Cooldown < 0 || spec.MinFreeMiB < 0) {
        log::Fatal("Invalid watch settings: --for {}, --cooldown {}, --min-free {}",
                   spec.HoldChecks, spec.Cooldown, spec.MinFreeMiB);
    }
    // Found out now rather than at the first firing, hours later, and before a daemon copy is
    // launched, whose log nobody may be reading.
    context = WatchContext{waiting ? nullptr : process, AbsoluteDir(spec.WorkDir), 0};
    if (auto ready = spec.Action.CheckBeforeStart(); !ready) {
        log::Fatal("Can't start the watch: {}", ready.error());
    }
    for (const auto& trigger : spec.Triggers) {
        if (auto ready = trigger->Prepare(context); !ready) {
            log::Fatal("Can't start the watch: {}", ready.error());
        }
    }
    const auto user = processes.CurrentUser();
    if (!user) {
        log::Error("Can't identify running user, {}", user.error());
        return;
    }

    if (!waiting) {
        logProcess();
    }
    if (spec.Selector.Kind != processlocator::SelectorKind::Pid) {
        log::Info("  Runtime: the one {}{}", spec.Selector.Description(),
                  follower != nullptr ? ", followed across restarts" : "");
    }
    log::Info("  Running user: {}", util::EscapeControls(*user));
    log::Info("  Check interval {} seconds", spec.CheckPeriod);
    if (spec.Timeout > 0) {
        log::Info("  Time limit {} seconds (action and script triggers)", spec.Timeout);
    }
    if (spec.HoldChecks > 1) {
        log::Info("  Conditions must hold on {} consecutive checks (time and cron excepted)",
                  spec.HoldChecks);
    }
    if (spec.Cooldown > 0) {
        log::Info("  Cooldown {} seconds after each action", spec.Cooldown);
    }
    if (spec.MinFreeMiB > 0) {
        log::Info("  Minimum free space {} MiB in the work directory", spec.MinFreeMiB);
    }
    log::Info("  Action: `{}`", spec.Action.Script);
    log::Info("  Triggers:");
    for (const auto& trigger : spec.Triggers) {
        log::Info("    {}", trigger->ToString());
    }

    const std::vector<std::string> args = RelaunchArgs();
    log::Info("  Args: {}", util::FormatList({args.begin() + 2, args.end()}));

    if (!spec.Daemon) {
        runWatchProcess();
        return;
    }
    launchDaemon(args);
}

std::vector<std::string> VarnProcessWatcher::RelaunchArgs() const {
    // A copy that looks for its runtime itself fills the placeholders for the process it finds.
    const bool bySelector = spec.Selector.Kind != processlocator::SelectorKind::Pid;
    std::vector<std::string> selector = spec.Selector.ToArgs();
    if (!bySelector) {
        selector = {"--pid", std::to_string(process->Pid)};
    }
    std::vector<std::string> args = {
        "trevlin",
        "watch",
        "--occurrences",
        std::to_string(spec.Recurrences),
        "--checkperiod",
        std::to_string(spec.CheckPeriod),
        "--workdir",
        spec.WorkDir,
        selector[0],
        selector[1],
        "--action",
        bySelector && !spec.Action.TextAsWritten().empty() ? spec.Action.TextAsWritten()
                                                           : spec.Action.ToArg(),
    };
    // The settings left at their defaults are left out, so the list stays as it always was.
    std::vector<std::string> settings;
    const auto setting = [&settings](const char* name, std::int64_t value, bool given) {
        if (given) {
            settings.insert(settings.end(), {name, std::to_string(value)});
        }
    };
    setting("--timeout", spec.Timeout, spec.Timeout > 0);
    setting("--for", spec.HoldChecks, spec.HoldChecks != 1);
    setting("--cooldown", spec.Cooldown, spec.Cooldown > 0);
    setting("--min-free", spec.MinFreeMiB, spec.MinFreeMiB > 0);
    args.insert(args.begin() + 6, settings.begin(), settings.end());
    if (spec.Follow && bySelector) {
        args.emplace_back("--follow");
    }
    if (spec.Debug) {
        args.emplace_back("-d");
    }
    for (const auto& trigger : spec.Triggers) {
        args.emplace_back("-t");
        // The receiving option reads a comma-separated record, so the quotes keep a trigger text
        // that contains commas in one piece, and a double quote inside it is doubled.
        std::string quoted = "\"";
        for (const char c : trigger->ToArg()) {
            quoted += c;
            if (c == '"') {
                quoted += '"';
            }
        }
        args.push_back(quoted + "\"");
    }
    return args;
}

void VarnProcessWatcher::launchDaemon(const std::vector<std::string>& args) {
    // A copy that waits for its runtime has no pid to name its files after yet.
    const std::string base =
        waiting ? fmt::format("watcher_{}", util::FormatUTCStamp(clock.Now()))
                : fmt::format("watcher{}_{}", process->Pid, util::FormatUTCStamp(clock.Now()));
    platform::DaemonSettings settings;
    settings.PidFileName = spec.WorkDir + "/" + base + ".pid";
    settings.PidFilePermissions = 0644;
    settings.LogFileName = spec.WorkDir + "/" + base + ".log";
    settings.LogFilePermissions = 0640;
    settings.Umask = 027;
    settings.Args = args;
    // The copy keeps this process's working directory, so the action and its relative paths mean
    // what they mean here. The work directory is still handed on as an absolute path, so that the
    // copy does not depend on where it happens to run.
    if (const auto at = std::find(settings.Args.begin(), settings.Args.end(), "--workdir");
        at != settings.Args.end() && at + 1 != settings.Args.end()) {
        *(at + 1) = AbsoluteDir(spec.WorkDir);
    }
    const auto launched = daemonizer.Launch(settings);
    if (!launched) {
        log::Fatal("Unable to run as Daemon {}", launched.error());
    }
    // Where to find the copy once this process has ended: its pid, and its log from anywhere.
    const std::string logFile = AbsoluteDir(spec.WorkDir) + "/" + base + ".log";
    log::Info("Daemon started with pid {}, log file {}", *launched, logFile);
}

bool VarnProcessWatcher::stillRuns() {
    const auto now = processes.StartTime(process->Pid);
    if (!now) {
        log::Debug("{}", now.error());
    }
    if (now && startTime && *now == *startTime) {
        return true;
    }
    if (follower == nullptr) {
        log::Warn("Process {} has ended; stopping the watch", process->Pid);
        return false;
    }
    log::Warn("Process {} has ended; waiting for the runtime to start again", process->Pid);
    if (startTime) {
        ended = std::make_pair(process->Pid, *startTime);
    }
    startTime.reset();
    waiting = true;
    lastFinding.clear();
    return false;
}

bool VarnProcessWatcher::findRuntime() {
    auto candidates = follower->Candidates();
    if (!candidates) {
        // A missing pid file is what a stopped service leaves; anything else is worth a word.
        const std::string problem = candidates.error().Message;
        if (problem != lastFinding) {
            if (candidates.error().Errno == ENOENT) {
                log::Debug("{}", problem);
            } else {
                log::Warn("{}; waiting for a runtime {}", problem, spec.Selector.Description());
            }
        }
        lastFinding = problem;
        return false;
    }
    // The process that ended may linger as long as its parent has not reaped it, and its pid may
    // name it still: only another process (another pid, or the same pid started anew) will do.
    std::erase_if(*candidates, [this](std::int32_t pid) {
        if (!ended || ended->first != pid) {
            return false;
        }
        const auto start = processes.StartTime(pid);
        return !start || *start == ended->second;
    });
    // Said once per set, whatever order the processes are listed in.
    std::sort(candidates->begin(), candidates->end());
    if (candidates->size() > 1) {
        const std::string several =
            fmt::format("{} runtimes match {}: {}", candidates->size(),
                        util::Quote(spec.Selector.Text), processlocator::FormatPids(*candidates));
        if (several != lastFinding) {
            log::Warn("{}; waiting for only one to run", several);
        }
        lastFinding = several;
        return false;
    }
    lastFinding.clear();
    if (candidates->empty()) {
        return false;
    }
    const std::int32_t pid = candidates->front();
    const auto start = processes.StartTime(pid);
    auto found = follower->Describe(pid);
    // Described as it started: a process that ended meanwhile is looked for again next time.
    const auto after = processes.StartTime(pid);
    if (!start || !found || !after || *after != *start) {
        log::Debug("Runtime {} ended while it was described", pid);
        return false;
    }
    watchAnew(std::move(*found), *start);
    return !waiting;
}

void VarnProcessWatcher::watchAnew(processlocator::VarnProcess found, std::uint64_t start) {
    // The new record gets its own place first: the triggers built for it refer to it, and the
    // old triggers, which refer to the old record, go before the old record does.
    auto record = std::make_unique<processlocator::VarnProcess>(std::move(found));
    auto triggers = follower->Triggers(*record);
    if (!triggers) {
        log::Error("Can't watch process {}: {}", record->Pid, triggers.error());
        return;
    }
    const std::optional<std::int32_t> was =
        ended ? std::optional<std::int32_t>(ended->first) : std::nullopt;
    spec.Triggers = std::move(*triggers);
    owned = std::move(record);
    process = owned.get();
    startTime = start;
    waiting = false;
    context.Process = process;
    for (const auto& trigger : spec.Triggers) {
        if (auto ready = trigger->Prepare(context); !ready) {
            log::Error("{}", ready.error());
        }
    }
    held.assign(spec.Triggers.size(), 0);
    // The placeholders name the process being watched now.
    const std::string text = spec.Action.TextAsWritten();
    if (!text.empty()) {
        spec.Action.SetCommandLine(text, process->StringPid(), spec.WorkDir);
    }
    spec.Action.VarnProcess = process;
    if (was) {
        log::Info("Watching process {} (was {})", process->Pid, *was);
    } else {
        log::Info("Watching process {}", process->Pid);
    }
    logProcess();
}

Trigger* VarnProcessWatcher::firingTrigger() {
    for (std::size_t i = 0; i < spec.Triggers.size(); ++i) {
        Trigger& trigger = *spec.Triggers[i];
        if (!trigger.IsTriggered()) {
            held[i] = 0;
            continue;
        }
        if (trigger.FiresOnSchedule()) {
            return &trigger;
        }
        // A trigger not asked on a check (one before it fired) keeps its count: it has not been
        // seen to fail.
        if (++held[i] < spec.HoldChecks) {
            log::Debug("Condition `{}` held on {} of {} checks", trigger.ToString(), held[i],
                       spec.HoldChecks);
            continue;
        }
        held[i] = 0;
        return &trigger;
    }
    return nullptr;
}

bool VarnProcessWatcher::actionAllowed(const Trigger& fired) {
    if (spec.Cooldown > 0 && lastActionEnd) {
        const auto since = clock.Monotonic() - *lastActionEnd;
        const auto cooldown = std::chrono::seconds(spec.Cooldown);
        if (since < cooldown) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(cooldown - since).count();
            log::Info("Condition meet `{}`, action skipped: cooldown, {} of {} seconds left",
                      fired.ToString(), left, spec.Cooldown);
            return false;
        }
    }
    if (spec.MinFreeMiB > 0) {
        constexpr std::uint64_t mebibyte = 1024 * 1024;
        const auto free = spec.Action.FreeBytes();
        if (!free) {
            // The guard cannot tell: it holds rather than let an action fill the disk.
            log::Warn("Condition meet `{}`, action skipped: the free space cannot be measured, {}",
                      fired.ToString(), free.error());
            return false;
        }
        if (*free < static_cast<std::uint64_t>(spec.MinFreeMiB) * mebibyte) {
            log::Warn(
                "Condition meet `{}`, action skipped: {:.1f} MiB free in {}, below the "
                "minimum of {} MiB",
                fired.ToString(), static_cast<double>(*free) / mebibyte, context.WorkDir,
                spec.MinFreeMiB);
            return false;
        }
    }
    return true;
}

void VarnProcessWatcher::runWatchProcess() {
    totalOcurrences = 0;
    context.Occurrence = 0;
    held.assign(spec.Triggers.size(), 0);
    lastActionEnd.reset();
    // Once the runtime has ended its pid may be given to any other process: the start time tells
    // the two apart, so no trigger, action or report ever concerns that other process.
    if (!waiting) {
        auto start = processes.StartTime(process->Pid);
        if (start) {
            startTime = *start;
        } else {
            log::Debug("{}", start.error());
            if (!stillRuns()) {
                if (follower == nullptr) {
                    return;
                }
            }
        }
    }
    if (auto started = events.Start(std::chrono::seconds(spec.CheckPeriod)); !started) {
        log::Fatal("Unable to start watching: {}", started.error());
    }
    // Said once the stop signals are taken by the loop, so from here on they end it cleanly.
    log::Info("Watching started.");
    if (waiting) {
        log::Info("Waiting for a runtime {}", spec.Selector.Description());
    }
    const EventsGuard guard(events);
    spec.Action.TimeLimit = std::chrono::seconds(spec.Timeout);
    spec.Action.Stop = &events;

    for (;;) {
        auto event = events.Next();
        if (!event) {
            log::Fatal("Unable to wait for the next check: {}", event.error());
        }
        if (event->Kind == platform::EventKind::ChildExited) {
            continue;
        }
        if (event->Kind == platform::EventKind::Stop) {
            log::Debug("{} signal received", event->Description);
            if (process->Pid == 0) {
                log::Info("Stop waiting for a runtime {}. Number of executions {}.",
                          spec.Selector.Description(), totalOcurrences);
            } else {
                log::Info("Stop watching PID {}. Number of executions {}.",
                          std::to_string(process->Pid), totalOcurrences);
            }
            return;
        }

        log::Debug("Checking {}\tOcurrences {}", util::FormatLocalDateTime(clock.Now()),
                   totalOcurrences);
        // While no runtime is watched no trigger is asked, time and cron triggers included: they
        // start afresh with the next process.
        if (waiting) {
            findRuntime();
            continue;
        }
        if (!stillRuns()) {
            if (follower == nullptr) {
                return;
            }
            findRuntime();
            continue;
        }
        Trigger* fired = firingTrigger();
        if (fired == nullptr) {
            continue;
        }
        // Asking the triggers takes time (the heap trigger runs a tool): look again.
        if (!stillRuns()) {
            if (follower == nullptr) {
                return;
            }
            findRuntime();
            continue;
        }
        if (!actionAllowed(*fired)) {
            continue;
        }

        log::Info("Condition meet `{}`. Executing `{}`...", fired->ToString(), spec.Action.Script);
        // The report is named when the action starts: its output goes into it as it comes.
        const std::string name = fmt::format("watch_pid{}_{:02d}_{}UTC.txt", process->Pid,
                                             totalOcurrences, util::FormatUTCStamp(clock.Now()));
        context.Occurrence = totalOcurrences;
        const ActionReport report = spec.Action.RunIntoReport(name, context, fired->ToString());
        lastActionEnd = clock.Monotonic();
        // A run that was stopped has said so already.
        const bool stopped = report.Run.Ending == platform::RunEnding::TimedOut ||
                             report.Run.Ending == platform::RunEnding::Stopped;
        if (!stopped && !report.Run.Ran) {
            log::Error("Can't execute configured action: {}, error: {}", spec.Action.Script,
                       report.Run.Ran.error());
        }
        // A report that could not be written whole has had its error logged instead.
        if (report.Written) {
            log::Info("Action output saved to {}", report.Path);
        }
        ++totalOcurrences;
        context.Occurrence = totalOcurrences;
        if (spec.Recurrences >= 1 && totalOcurrences >= spec.Recurrences) {
            return;
        }
    }
}

}  // namespace trevlin::watcher
