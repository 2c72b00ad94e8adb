// The watch loop and its start.
#include "watcher/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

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

constexpr std::string_view childExited = "child exited";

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

/// dir as an absolute path against the current directory, or dir itself when it already is one or
/// cannot be resolved.
std::string absoluteDir(const std::string& dir) {
    const std::filesystem::path path(dir);
    std::error_code error;
    if (dir.empty() || path.is_absolute()) {
        return dir;
    }
    // Not normalized: a ".." after a symbolic link must still be resolved by the system.
    std::string absolute = std::filesystem::absolute(path, error).string();
    if (error) {
        return dir;
    }
    if (absolute.ends_with("/.")) {
        absolute.resize(absolute.size() - 2);
    }
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    return absolute;
}

}  // namespace

VarnProcessWatcher::VarnProcessWatcher(platform::EventSource& eventSource,
                                       platform::Daemonizer& daemonLauncher,
                                       platform::Clock& wallClock,
                                       platform::ProcessFacts& processFacts)
    : events(eventSource), daemonizer(daemonLauncher), clock(wallClock), processes(processFacts) {}

void VarnProcessWatcher::Start() {
    if (VarnProcess == nullptr) {
        log::Fatal("VarnProcess nil");
    }
    if (Action == nullptr) {
        log::Fatal("Action nil");
    }
    // The timer cannot tick faster than once a second, and a period of zero would never tick.
    if (CheckPeriod < 1) {
        log::Fatal("Invalid check period of {} seconds: it must be at least 1 second", CheckPeriod);
    }
    const auto user = processes.CurrentUser();
    if (!user) {
        log::Error("Can't identify running user, {}", user.error());
        return;
    }

    // The record's texts come from another user's process and files.
    using util::EscapeControls;
    log::Info("Process ID {} (owner user {})", VarnProcess->Pid,
              EscapeControls(VarnProcess->Owner));
    log::Info("  Varn version {}, home: {}", EscapeControls(VarnProcess->VarnVersion),
              EscapeControls(VarnProcess->VarnHome));
    log::Info("  JDK home: {}", EscapeControls(VarnProcess->JavaSdkHome));
    log::Info("  Running user: {}", EscapeControls(*user));
    log::Info("  Check interval {} seconds", CheckPeriod);
    if (Timeout > 0) {
        log::Info("  Time limit {} seconds (action and script triggers)", Timeout);
    }
    log::Info("  Action: `{}`", Action->Script);
    log::Info("  Triggers:");
    for (const auto& trigger : Triggers) {
        log::Info("    {}", trigger->ToString());
    }

    const std::vector<std::string> args = RelaunchArgs();
    log::Info("  Args: {}", util::FormatList({args.begin() + 2, args.end()}));

    if (!Daemon) {
        runWatchProcess();
        return;
    }
    launchDaemon(args);
}

std::vector<std::string> VarnProcessWatcher::RelaunchArgs() const {
    std::vector<std::string> args = {
        "trevlin",
        "watch",
        "--occurrences",
        std::to_string(Recurrences),
        "--checkperiod",
        std::to_string(CheckPeriod),
        "--workdir",
        WorkDir,
        "--pid",
        VarnProcess != nullptr ? std::to_string(VarnProcess->Pid) : std::string("0"),
        "--action",
        Action != nullptr ? Action->ToArg() : std::string(),
    };
    if (Timeout > 0) {
        args.insert(args.begin() + 6, {"--timeout", std::to_string(Timeout)});
    }
    if (Debug) {
        args.emplace_back("-d");
    }
    for (const auto& trigger : Triggers) {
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
        fmt::format("watcher{}_{}", VarnProcess->Pid, util::FormatUTCStamp(clock.Now()));
    platform::DaemonSettings settings;
    settings.PidFileName = WorkDir + "/" + base + ".pid";
    settings.PidFilePermissions = 0644;
    settings.LogFileName = WorkDir + "/" + base + ".log";
    settings.LogFilePermissions = 0640;
    settings.Umask = 027;
    settings.Args = args;
    // The copy keeps this process's working directory, so the action and its relative paths mean
    // what they mean here. The work directory is still handed on as an absolute path, so that the
    // copy does not depend on where it happens to run.
    if (const auto at = std::find(settings.Args.begin(), settings.Args.end(), "--workdir");
        at != settings.Args.end() && at + 1 != settings.Args.end()) {
        *(at + 1) = absoluteDir(WorkDir);
    }
    const auto launched = daemonizer.Launch(settings);
    if (!launched) {
        log::Fatal("Unable to run as Daemon {}", launched.error());
    }
    // Where to find the copy once this process has ended: its pid, and its log from anywhere.
    const std::string logFile = absoluteDir(WorkDir) + "/" + base + ".log";
    log::Info("Daemon started with pid {}, log file {}", *launched, logFile);
}

bool VarnProcessWatcher::stillRuns(std::uint64_t startTime) {
    const auto now = processes.StartTime(VarnProcess->Pid);
    if (!now) {
        log::Debug("{}", now.error());
    }
    if (now && *now == startTime) {
        return true;
    }
    log::Warn("Process {} has ended; stopping the watch", VarnProcess->Pid);
    return false;
}

void VarnProcessWatcher::runWatchProcess() {
    totalOcurrences = 0;
    // Once the runtime has ended its pid may be given to any other process: the start time tells
    // the two apart, so no trigger, action or report ever concerns that other process.
    const auto startTime = processes.StartTime(VarnProcess->Pid);
    if (!startTime) {
        log::Debug("{}", startTime.error());
        log::Warn("Process {} has ended; stopping the watch", VarnProcess->Pid);
        return;
    }
    if (auto started = events.Start(std::chrono::seconds(CheckPeriod)); !started) {
        log::Fatal("Unable to start watching: {}", started.error());
    }
    // Said once the stop signals are taken by the loop, so from here on they end it cleanly.
    log::Info("Watching started.");
    const EventsGuard guard(events);
    Action->TimeLimit = std::chrono::seconds(Timeout);
    Action->Stop = &events;

    for (;;) {
        auto event = events.Next();
        if (!event) {
            log::Fatal("Unable to wait for the next check: {}", event.error());
        }
        if (event->Kind == platform::EventKind::Signal) {
            if (event->Description == childExited) {
                continue;
            }
            log::Debug("{} signal received", event->Description);
            log::Info("Stop watching PID {}. Number of executions {}.",
                      std::to_string(VarnProcess->Pid), totalOcurrences);
            return;
        }

        log::Debug("Checking {}\tOcurrences {}", util::FormatLocalDateTime(clock.Now()),
                   totalOcurrences);
        if (!stillRuns(*startTime)) {
            return;
        }
        Trigger* fired = nullptr;
        for (const auto& trigger : Triggers) {
            if (trigger->IsTriggered()) {
                fired = trigger.get();
                break;
            }
        }
        if (fired == nullptr) {
            continue;
        }
        // Asking the triggers takes time (the heap trigger runs a tool): look again.
        if (!stillRuns(*startTime)) {
            return;
        }

        log::Info("Condition meet `{}`. Executing `{}`...", fired->ToString(), Action->Script);
        // The report is named when the action starts: its output goes into it as it comes.
        const std::string name = fmt::format("watch_pid{}_{:02d}_{}UTC.txt", VarnProcess->Pid,
                                             totalOcurrences, util::FormatUTCStamp(clock.Now()));
        const ActionReport report = Action->RunIntoReport(name);
        // A run that was stopped has said so already.
        const bool stopped = report.Run.Ending == platform::RunEnding::TimedOut ||
                             report.Run.Ending == platform::RunEnding::Stopped;
        if (!stopped && !report.Run.Ran) {
            log::Error("Can't execute configured action: {}, error: {}", Action->Script,
                       report.Run.Ran.error());
        }
        log::Info("Action output saved to {}", report.Path);
        ++totalOcurrences;
        if (Recurrences >= 1 && totalOcurrences >= Recurrences) {
            return;
        }
    }
}

}  // namespace trevlin::watcher
