// The watch loop and its start.
#include "watcher/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "platform/daemonizer.hpp"
#include "platform/events.hpp"
#include "platform/files.hpp"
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
      process(watched),
      events(eventSource),
      daemonizer(daemonLauncher),
      clock(wallClock),
      processes(processFacts) {}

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
    context = WatchContext{&process, AbsoluteDir(spec.WorkDir), 0};
    if (auto ready = spec.Action.CheckBeforeStart(); !ready) {
        log::Fatal("Can't start the watch: {}", ready.error());
    }
    for (const auto& trigger : spec.Triggers) {
        if (auto ready = trigger->Prepare(context); !ready) {
            log::Fatal("Can't start the watch: {}", ready.error());
        }
    }
    // Opened once: a path renamed or replaced during the watch must not move its files.
    auto opened = spec.Action.OpenWorkDir();
    if (!opened) {
        log::Fatal("Can't start the watch: {}", opened.error());
    }
    workDir = std::move(*opened);
    spec.Action.Dir = workDir.get();
    const auto user = processes.CurrentUser();
    if (!user) {
        log::Error("Can't identify running user, {}", user.error());
        return;
    }

    // The record's texts come from another user's process and files.
    using util::EscapeControls;
    log::Info("Process ID {} (owner user {})", process.Pid, EscapeControls(process.Owner));
    log::Info("  Varn version {}, home: {}", EscapeControls(process.VarnVersion),
              EscapeControls(process.VarnHome));
    log::Info("  JDK home: {}", EscapeControls(process.JavaSdkHome));
    log::Info("  Running user: {}", EscapeControls(*user));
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
    std::vector<std::string> args = {
        "trevlin",       "watch",
        "--occurrences", std::to_string(spec.Recurrences),
        "--checkperiod", std::to_string(spec.CheckPeriod),
        "--workdir",     spec.WorkDir,
        "--pid",         std::to_string(process.Pid),
        "--action",      spec.Action.ToArg(),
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
    const std::string base =
        fmt::format("watcher{}_{}", process.Pid, util::FormatUTCStamp(clock.Now()));
    platform::DaemonSettings settings;
    settings.PidFileName = spec.WorkDir + "/" + base + ".pid";
    settings.PidFilePermissions = 0644;
    settings.LogFileName = spec.WorkDir + "/" + base + ".log";
    settings.LogFilePermissions = 0640;
    settings.Umask = 027;
    settings.In = workDir.get();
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

bool VarnProcessWatcher::stillRuns(std::uint64_t startTime) {
    const auto now = processes.StartTime(process.Pid);
    if (!now) {
        log::Debug("{}", now.error());
    }
    if (now && *now == startTime) {
        return true;
    }
    log::Warn("Process {} has ended; stopping the watch", process.Pid);
    return false;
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
    // The action and "<WORKDIR>" use the path: when it leads elsewhere now, so would they.
    if (workDir) {
        if (auto same = workDir->CheckStillAtPath(); !same) {
            log::Error("Condition meet `{}`, action skipped: {}", fired.ToString(), same.error());
            return false;
        }
    }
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
    const auto startTime = processes.StartTime(process.Pid);
    if (!startTime) {
        log::Debug("{}", startTime.error());
        log::Warn("Process {} has ended; stopping the watch", process.Pid);
        return;
    }
    if (auto started = events.Start(std::chrono::seconds(spec.CheckPeriod)); !started) {
        log::Fatal("Unable to start watching: {}", started.error());
    }
    // Said once the stop signals are taken by the loop, so from here on they end it cleanly.
    log::Info("Watching started.");
    const EventsGuard guard(events);
    spec.Action.TimeLimit = std::chrono::seconds(spec.Timeout);
    spec.Action.Stop = &events;
    context.Stop = &events;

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
            log::Info("Stop watching PID {}. Number of executions {}.", std::to_string(process.Pid),
                      totalOcurrences);
            return;
        }

        log::Debug("Checking {}\tOcurrences {}", util::FormatLocalDateTime(clock.Now()),
                   totalOcurrences);
        if (!stillRuns(*startTime)) {
            return;
        }
        Trigger* fired = firingTrigger();
        if (fired == nullptr) {
            continue;
        }
        // Asking the triggers takes time (the heap trigger runs a tool): look again.
        if (!stillRuns(*startTime)) {
            return;
        }
        if (!actionAllowed(*fired)) {
            continue;
        }

        // A stop asked for while the triggers ran ends the watch: no action starts after it.
        if (events.StopPending()) {
            continue;
        }
        log::Info("Condition meet `{}`. Executing `{}`...", fired->ToString(), spec.Action.Script);
        // The report is named when the action starts: its output goes into it as it comes.
        const std::string name = fmt::format("watch_pid{}_{:02d}_{}UTC.txt", process.Pid,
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
