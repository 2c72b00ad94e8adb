// The watch loop and its start.
#include "watcher/watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "platform/clock.hpp"
#include "platform/events.hpp"
#include "platform/files.hpp"
#include "platform/processFacts.hpp"
#include "util/byteSize.hpp"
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

/// Runs a clean-up on every way out of a scope.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F cleanUp) : f(std::move(cleanUp)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f(); }

private:
    F f;
};

/// The token of the follow step's descriptor (the watched process's end); a trigger's is its
/// index in the list plus one.
constexpr std::uint64_t followToken = 0;
constexpr std::uint64_t firstTriggerToken = 1;

}  // namespace

VarnProcessWatcher::VarnProcessWatcher(WatchPlan watchPlan,
                                       const processlocator::VarnProcess& watched,
                                       platform::EventSource& eventSource, HandOver& commandLine,
                                       platform::Clock& wallClock,
                                       platform::ProcessFacts& processFacts)
    : plan(std::move(watchPlan)),
      process(&watched),
      threadSampler(processFacts, wallClock),
      events(eventSource),
      handOver(commandLine),
      clock(wallClock),
      processes(processFacts) {}

void VarnProcessWatcher::FollowWith(Follower& runtimeFollower, bool startWaiting) {
    follower = &runtimeFollower;
    waiting = startWaiting;
}

void VarnProcessWatcher::Observe(CheckObserver& observer) { observers.push_back(&observer); }

void VarnProcessWatcher::tell(bool end) {
    tally.Pid = waiting ? 0 : process->Pid;
    tally.Firings = totalOcurrences;
    for (CheckObserver* observer : observers) {
        if (end) {
            observer->Ended(tally, plan.Triggers);
        } else {
            observer->Checked(tally, plan.Triggers);
        }
    }
}

void VarnProcessWatcher::UploadWith(UploadService& service) { uploadService = &service; }

void VarnProcessWatcher::startUploads() {
    if (uploads || uploadService == nullptr || plan.Request.Upload.Destination.empty() ||
        !workDir) {
        return;
    }
    auto started = uploadService->Start(plan.Request.Upload, *workDir);
    if (!started) {
        log::Fatal("Can't start the watch: {}", started.error());
    }
    uploads = std::move(*started);
    if (keeper) {
        keeper->KeepWhile([this](std::string_view name) { return uploads->IsQueued(name); });
    }
}

void VarnProcessWatcher::finishUploads() {
    if (uploads) {
        (void)uploads->WaitUntilEmpty(UploadDrainLimit, [this] { return events.StopPending(); });
    }
}

void VarnProcessWatcher::logProcess() const {
    // The record's texts come from another user's process and files.
    using util::LogText;
    log::Info("Process ID {} (owner user {})", process->Pid, LogText(process->Owner));
    log::Info("  Varn version {}, home: {}", LogText(process->VarnVersion),
              LogText(process->VarnHome));
    log::Info("  JDK home: {}", LogText(process->JavaSdkHome));
    if (ProgramMountNamespace(process)) {
        log::Info(
            "  The runtime has a file tree of its own (a private /tmp): the action and script "
            "triggers run in its mount namespace");
    }
}

std::string VarnProcessWatcher::chooseRunAs() {
    context.RunAs.reset();
    const bool root = processes.Superuser();
    if (!root || plan.Request.ActionAsRoot || waiting) {
        plan.Action.RunAs = context.RunAs;
        if (!root) {
            const auto user = processes.CurrentUser();
            return fmt::format("{} (this tool's user)",
                               util::LogText(user.value_or("this tool's user")));
        }
        return plan.Request.ActionAsRoot ? "root (--action-user root)"
                                         : "the user of the runtime found";
    }
    std::string who;
    if (const auto runtime = processes.Identity(process->Pid)) {
        context.RunAs = *runtime;
        who = runtime->Uid == 0 ? std::string("root, the runtime's user")
                                : fmt::format("{} (uid {}), the runtime's user",
                                              util::LogText(process->Owner), runtime->Uid);
    } else {
        // Never root for a runtime whose user cannot be told: the overflow user, who owns
        // nothing, is what the kernel shows for an id it cannot map either.
        constexpr std::uint32_t overflowId = 65534;
        context.RunAs = platform::UserIdentity{overflowId, overflowId, {}};
        log::Warn(
            "The user of process {} cannot be told ({}): the action and script triggers "
            "run as uid {}",
            process->Pid, runtime.error(), overflowId);
        who = fmt::format("uid {}", overflowId);
    }
    plan.Action.RunAs = context.RunAs;
    return who;
}

void VarnProcessWatcher::Start() {
    // The timer cannot tick faster than once a second, and a period of zero would never tick.
    if (plan.Request.CheckPeriod < 1) {
        log::Fatal("Invalid check period of {} seconds: it must be at least 1 second",
                   plan.Request.CheckPeriod);
    }
    if (plan.Request.HoldChecks < 1 || plan.Request.Cooldown < 0 || plan.Request.MinFreeMiB < 0) {
        log::Fatal("Invalid watch settings: --for {}, --cooldown {}, --min-free {}",
                   plan.Request.HoldChecks, plan.Request.Cooldown, plan.Request.MinFreeMiB);
    }
    if (plan.Request.Threads < 0 || plan.Request.Threads > MaxThreadsShown ||
        plan.Request.Repeat < 1 || plan.Request.Repeat > MaxRepeat || plan.Request.Gap < 0) {
        log::Fatal(
            "Invalid watch settings: --threads {} (0 to {}), --repeat {} (1 to {}), --gap {}",
            plan.Request.Threads, MaxThreadsShown, plan.Request.Repeat, MaxRepeat,
            plan.Request.Gap);
    }
    if (plan.Request.History < 0 || plan.Request.History > MaxHistory || plan.Request.Keep < 0 ||
        plan.Request.Heartbeat < 0) {
        log::Fatal("Invalid watch settings: --history {} (0 to {}), --keep {}, --heartbeat {}",
                   plan.Request.History, MaxHistory, plan.Request.Keep, plan.Request.Heartbeat);
    }
    // Found out now rather than at the first firing, hours later, and before a daemon copy is
    // launched, whose log nobody may be reading.
    context = WatchContext{waiting ? nullptr : process,
                           plan.Action.FileSystem().AbsoluteDir(plan.Request.WorkDir), 0};
    const std::string runsAs = chooseRunAs();
    if (auto ready = plan.Action.CheckBeforeStart(); !ready) {
        log::Fatal("Can't start the watch: {}", ready.error());
    }
    for (const auto& trigger : plan.Triggers) {
        if (auto ready = trigger->Prepare(context); !ready) {
            log::Fatal("Can't start the watch: {}", ready.error());
        }
    }
    // Opened once: a path renamed or replaced during the watch must not move its files.
    auto opened = plan.Action.OpenWorkDir();
    if (!opened) {
        log::Fatal("Can't start the watch: {}", opened.error());
    }
    workDir = std::move(*opened);
    plan.Action.Dir = workDir.get();
    const auto user = processes.CurrentUser();
    if (!user) {
        log::Error("Can't identify running user, {}", user.error());
        return;
    }

    if (!waiting) {
        logProcess();
    }
    const Selector& selector = plan.Request.Select;
    if (selector.Kind != processlocator::SelectorKind::Pid) {
        log::Info("  Runtime: the one {}{}", selector.Description(),
                  follower != nullptr ? ", followed across restarts" : "");
    }
    log::Info("  Running user: {}", util::LogText(*user));
    log::Info("  Check interval {} seconds", plan.Request.CheckPeriod);
    if (plan.Request.Timeout > 0) {
        log::Info("  Time limit {} seconds (action and script triggers)", plan.Request.Timeout);
    }
    if (plan.Request.HoldChecks > 1) {
        log::Info("  Conditions must hold on {} consecutive checks (time and cron excepted)",
                  plan.Request.HoldChecks);
    }
    if (plan.Request.Cooldown > 0) {
        log::Info("  Cooldown {} seconds after each action", plan.Request.Cooldown);
    }
    if (plan.Request.MinFreeMiB > 0) {
        log::Info("  Minimum free space {} MiB in the work directory", plan.Request.MinFreeMiB);
    }
    if (plan.Request.History > 0) {
        log::Info("  Reports end with the figures of the last {} checks", plan.Request.History);
    }
    if (plan.Request.Keep > 0) {
        log::Info("  Keep the newest {} reports of this watch", plan.Request.Keep);
    }
    if (plan.Request.Heartbeat > 0) {
        log::Info("  Heartbeat every {} seconds", plan.Request.Heartbeat);
    }
    if (!plan.Request.Metrics.empty()) {
        log::Info("  Metrics written to {} after every check",
                  util::EscapeControls(plan.Request.Metrics));
    }
    if (plan.Request.Threads > 0) {
        log::Info("  Reports end with the {} busiest threads since the previous check",
                  plan.Request.Threads);
    }
    if (plan.Request.Repeat > 1) {
        log::Info("  Each firing runs the action {} times, {} seconds apart", plan.Request.Repeat,
                  plan.Request.Gap);
    }
    // While no runtime is watched, the placeholders have nothing to name yet.
    log::Info("  Action: `{}`", waiting ? plan.Request.Action : plan.Action.Script);
    log::Info("  Action and script triggers run as {}", runsAs);
    if (plan.Request.MaxReport > 0) {
        log::Info("  Reports hold at most {} of action output",
                  util::FormatByteSize(plan.Request.MaxReport));
    }
    if (plan.Request.ActionAsRoot && processes.Superuser()) {
        log::Warn(
            "--action-user root: the action and script triggers run as root, so the runtime's "
            "user can act with root's rights through them (a link it plants where they write, "
            "a file it can name or change)");
    }
    log::Info("  Triggers:");
    for (const auto& trigger : plan.Triggers) {
        log::Info("    {}", trigger->ToString());
    }

    // Schedules fire once each, whatever the limit: only a condition can hold check after check.
    const bool conditions =
        std::any_of(plan.Triggers.begin(), plan.Triggers.end(),
                    [](const auto& trigger) { return !trigger->FiresOnSchedule(); });
    if (plan.Request.Occurrences < 1 && plan.Request.Cooldown == 0 && conditions) {
        log::Warn(
            "No occurrence limit and no --cooldown: a condition that holds runs the action at "
            "every check");
    }
    if (!plan.Request.Upload.Destination.empty()) {
        if (uploadService == nullptr) {
            log::Fatal("Can't start the watch: this build can't upload reports");
        }
        if (auto ready = uploadService->Check(plan.Request.Upload); !ready) {
            log::Fatal("Can't start the watch: {}", ready.error());
        }
    }

    handOver.ShowArgs(plan, waiting ? nullptr : process);

    if (!plan.Request.Daemon) {
        runWatchProcess();
        return;
    }
    handOver.Launch(plan, waiting ? nullptr : process, *workDir);
}

bool VarnProcessWatcher::stillRuns() {
    const auto now = processes.StartTime(process->Pid);
    if (!now) {
        log::Debug("{}", now.error());
    }
    if (now && startTime && *now == *startTime) {
        return true;
    }
    // How it ended is known only for a process that was watched while it lived.
    std::string how = ": " + EndHow(EndFacts{.Unknown = "it ended before the watch began"});
    if (startTime) {
        const EndFacts facts = endFacts();
        how = ": " + EndHow(facts);
        if (plan.Request.PostMortem) {
            writePostMortem(facts, EndHow(facts));
        }
    }
    // The descriptors were the ended process's and its triggers'.
    unwatchEvents();
    disarmNotices();
    if (follower == nullptr) {
        log::Warn("Process {} has ended{}; stopping the watch", process->Pid, how);
        return false;
    }
    log::Warn("Process {} has ended{}; waiting for the runtime to start again", process->Pid, how);
    if (startTime) {
        ended = std::make_pair(process->Pid, *startTime);
    }
    startTime.reset();
    waiting = true;
    lastFinding.clear();
    return false;
}

bool VarnProcessWatcher::findRuntime() {
    const Selector& selector = plan.Request.Select;
    auto candidates = follower->Candidates();
    if (!candidates) {
        // A missing pid file is what a stopped service leaves; anything else is worth a word.
        const std::string problem = candidates.error().Message;
        if (problem != lastFinding) {
            if (candidates.error().Errno == ENOENT) {
                log::Debug("{}", problem);
            } else {
                log::Warn("{}; waiting for a runtime {}", problem, selector.Description());
            }
        }
        lastFinding = problem;
        return false;
    }
    // The process that ended may linger as long as its parent has not reaped it, and its pid may
    // name it still: only another process (another pid, or the same pid started anew) will do.
    // Nor is a runtime that was found before and cannot be watched.
    std::erase_if(*candidates, [this](std::int32_t pid) {
        for (const auto& left : {ended, refused}) {
            if (left && left->first == pid) {
                const auto start = processes.StartTime(pid);
                if (!start || *start == left->second) {
                    return true;
                }
            }
        }
        return false;
    });
    if (candidates->size() > 1) {
        // Said once per set, whatever order the processes are listed in.
        const std::string several = processlocator::SeveralMatches(selector.Text, *candidates);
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
        log::Error("Can't watch process {}: {}; waiting for another runtime {}", record->Pid,
                   triggers.error(), plan.Request.Select.Description());
        refused = std::make_pair(record->Pid, start);
        return;
    }
    // 0: no process was watched before (the watch started waiting).
    const std::int32_t was = ended ? ended->first : 0;
    unwatchEvents();
    disarmNotices();
    plan.Triggers = std::move(*triggers);
    owned = std::move(record);
    process = owned.get();
    startTime = start;
    waiting = false;
    context.Process = process;
    log::Info("The action and script triggers run as {}", chooseRunAs());
    for (const auto& trigger : plan.Triggers) {
        if (auto ready = trigger->Prepare(context); !ready) {
            log::Error("{}", ready.error());
        }
    }
    held.assign(plan.Triggers.size(), 0);
    threadSampler.Reset();
    watchEvents();
    // The placeholders name the process being watched now.
    BindAction(plan.Action, plan.Request, *process);
    // The reports written so far stay in the keeper's count; companions the new runtime writes
    // may be its user's.
    if (keeper) {
        if (const auto runtime = processes.Identity(process->Pid)) {
            keeper->AddOwner(runtime->Uid);
        } else {
            log::Debug("{}", runtime.error());
        }
    }
    if (was != 0) {
        ++tally.Restarts;
        log::Info("Watching process {} (was {})", process->Pid, was);
    } else {
        log::Info("Watching process {}", process->Pid);
    }
    logProcess();
    armNotices();
}

void VarnProcessWatcher::watchEvents() {
    if (waiting) {
        return;
    }
    const auto watch = [this](int descriptor, std::uint64_t token, const std::string& whose) {
        if (auto watched = events.Watch(descriptor, token); !watched) {
            // It is still asked at every check.
            log::Warn("Can't wait on the events of {}: {}", whose, watched.error());
            return;
        }
        watchedTokens.push_back(token);
    };
    if (follower != nullptr) {
        if (const auto end = follower->EndDescriptor(*process)) {
            watch(*end, followToken, fmt::format("process {}", process->Pid));
        }
    }
    for (std::size_t i = 0; i < plan.Triggers.size(); ++i) {
        if (const auto descriptor = plan.Triggers[i]->EventDescriptor()) {
            watch(*descriptor, firstTriggerToken + i, plan.Triggers[i]->ToArg());
        }
    }
}

void VarnProcessWatcher::unwatchEvents() {
    for (const std::uint64_t token : watchedTokens) {
        events.Unwatch(token);
    }
    watchedTokens.clear();
}

std::optional<std::size_t> VarnProcessWatcher::takeReady(std::uint64_t token, bool& over) {
    over = false;
    if (waiting) {
        return std::nullopt;
    }
    if (token == followToken) {
        // The process's end, said at once: followed as at a check, no trigger asked.
        if (!stillRuns()) {
            if (follower == nullptr) {
                over = true;
            } else {
                findRuntime();
            }
        }
        return std::nullopt;
    }
    if (token < firstTriggerToken || token - firstTriggerToken >= plan.Triggers.size()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(token - firstTriggerToken);
    plan.Triggers[index]->TakeEvent();
    return index;
}

triggers::Trigger* VarnProcessWatcher::firingTrigger(
    std::chrono::system_clock::time_point checkTime, std::optional<std::size_t> only) {
    ++tally.Checks;
    triggers::Trigger* fired = nullptr;
    std::size_t asked = only ? *only : 0;
    const std::size_t end = only ? *only + 1 : plan.Triggers.size();
    while (asked < end && fired == nullptr) {
        const std::size_t i = asked++;
        if (only && i != *only) {
            continue;
        }
        triggers::Trigger& trigger = *plan.Triggers[i];
        if (!trigger.IsTriggered()) {
            held[i] = 0;
            continue;
        }
        if (trigger.FiresOnSchedule()) {
            fired = &trigger;
            continue;
        }
        // A trigger not asked on a check (one before it fired) keeps its count: it has not been
        // seen to fail.
        if (++held[i] < plan.Request.HoldChecks) {
            log::Debug("Condition `{}` held on {} of {} checks", trigger.ToString(), held[i],
                       plan.Request.HoldChecks);
            continue;
        }
        held[i] = 0;
        fired = &trigger;
    }
    // A trigger asked alone on its event makes no row: the table shows the checks.
    if (history.Capacity() > 0 && !only) {
        std::vector<const triggers::Trigger*> triggers;
        for (const auto& trigger : plan.Triggers) {
            triggers.push_back(trigger.get());
        }
        history.Record(FiguresOf(checkTime, triggers, asked, process->Pid));
    }
    return fired;
}

void VarnProcessWatcher::sampleThreads(bool fired) {
    threadsSection.clear();
    if (plan.Request.Threads <= 0) {
        return;
    }
    auto sampled = threadSampler.Sample(process->Pid);
    if (sampled && !*sampled && fired && !events.StopPending()) {
        // The first check has nothing to compare with: the section measures one second instead.
        constexpr std::chrono::seconds firstInterval{1};
        if (events.WaitUnlessStopped(firstInterval)) {
            sampled = threadSampler.Sample(process->Pid);
        }
    }
    if (!fired) {
        if (!sampled) {
            log::Debug("Can't read the threads of PID {}: {}", process->Pid, sampled.error());
        }
        return;
    }
    if (!sampled) {
        threadsSection = fmt::format("[trevlin] Busiest threads: can't be read: {}\n",
                                     util::EscapeControls(sampled.error().Message));
    } else if (*sampled) {
        threadsSection =
            BusiestThreadsSection(**sampled, static_cast<std::size_t>(plan.Request.Threads));
    }
}

void VarnProcessWatcher::openKeeper() {
    if (plan.Request.Keep <= 0 || keeper || !workDir) {
        return;
    }
    // Companions are what the action wrote beside its report: as this tool's user (the reports'
    // owner), or as the runtime's when the action had the runtime write them (a heap dump).
    std::vector<std::uint32_t> owners;
    if (waiting) {
        // The runtime's user is added once a runtime is found (watchAnew).
    } else if (const auto runtime = processes.Identity(process->Pid)) {
        owners.push_back(runtime->Uid);
    } else {
        log::Debug("{}", runtime.error());
    }
    keeper = std::make_unique<ReportKeeper>(static_cast<std::size_t>(plan.Request.Keep), *workDir,
                                            std::move(owners));
}

void VarnProcessWatcher::act(const triggers::Trigger& fired,
                             std::chrono::system_clock::time_point checkTime) {
    // The report is named when the action starts: its output goes into it as it comes.
    const std::string name = fmt::format("watch_pid{}_{:02d}_{}UTC.txt", process->Pid,
                                         totalOcurrences, util::FormatUTCStamp(clock.Now()));
    context.Occurrence = totalOcurrences;
    const auto started = clock.Monotonic();
    std::function<std::string(const ActionRun&)> closing;
    // The figures behind the reading are taken now, as the action starts.
    const std::string details = fired.Details();
    const bool series = plan.Request.Repeat > 1;
    if (plan.Request.History > 0 || series || !threadsSection.empty() || !details.empty()) {
        closing = [&](const ActionRun& run) {
            std::string text;
            const auto endLine = [&] {
                return ActionEndLine(
                    run.Ran ? std::nullopt : std::optional<std::string>(run.Ran.error().Message),
                    clock.Monotonic() - started);
            };
            const auto reading = fired.LastReading();
            const auto firedLine = [&] {
                return FiredLine(
                           reading ? FormatReading(TriggerName(fired), *reading) : fired.ToString(),
                           checkTime) +
                       details;
            };
            if (plan.Request.History > 0) {
                text += firedLine();
                text += endLine();
                std::vector<std::string> headers;
                for (const auto& trigger : plan.Triggers) {
                    headers.push_back(trigger->ToArg());
                }
                text += HistoryTable(headers, history);
            } else {
                if (!details.empty()) {
                    text += firedLine();
                }
                if (series) {
                    // Which runs of the series failed is said once, after the last run.
                    text += endLine();
                }
            }
            text += threadsSection;
            return text;
        };
    }
    RunSeries runs;
    runs.Runs = plan.Request.Repeat;
    runs.Clock = &clock;
    runs.Gap = [this] { return events.WaitUnlessStopped(std::chrono::seconds(plan.Request.Gap)); };
    const ActionReport report =
        plan.Action.RunIntoReport(name, context, fired.ToString(), closing, runs);
    threadsSection.clear();
    lastActionEnd = clock.Monotonic();
    // A run that was stopped has said so already.
    const bool stopped = report.Run.Ending == platform::RunEnding::TimedOut ||
                         report.Run.Ending == platform::RunEnding::Stopped;
    tally.LastFiring = checkTime;
    for (std::size_t i = 0; i < plan.Triggers.size() && i < tally.FiringsOf.size(); ++i) {
        if (plan.Triggers[i].get() == &fired) {
            ++tally.FiringsOf[i];
        }
    }
    if (!report.Run.Ran) {
        ++tally.ActionsFailed;
    }
    if (!stopped && report.RunsDone < plan.Request.Repeat) {
        // Only a stop during a gap cuts a series short without a stopped run; the report names
        // the runs that failed.
        log::Warn("Action `{}` ran {} of {} times: the watch was asked to stop", plan.Action.Script,
                  report.RunsDone, plan.Request.Repeat);
    } else if (!stopped && !report.Run.Ran) {
        log::Error("Can't execute configured action: {}, error: {}", plan.Action.Script,
                   report.Run.Ran.error());
    }
    // A report that could not be written whole has had its error logged instead.
    if (report.Written) {
        log::Info("Action output saved to {}", report.Path);
    }
    // Queued before the keeper looks: what waits for its upload is not removed.
    if (uploads && report.File) {
        uploads->Enqueue(report.Name, UploadLabels{process->Pid, fired.ToArg()});
    }
    if (keeper && report.File) {
        keeper->Remember(report.Name, *report.File);
        keeper->Prune();
    }
}

bool VarnProcessWatcher::actionAllowed(const triggers::Trigger& fired) {
    // The action and "<WORKDIR>" use the path: when it leads elsewhere now, so would they.
    if (workDir) {
        if (auto same = workDir->CheckStillAtPath(); !same) {
            log::Error("Condition meet `{}`, action skipped: {}", fired.ToString(), same.error());
            return false;
        }
    }
    if (plan.Request.Cooldown > 0 && lastActionEnd) {
        const auto since = clock.Monotonic() - *lastActionEnd;
        const auto cooldown = std::chrono::seconds(plan.Request.Cooldown);
        if (since < cooldown) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(cooldown - since).count();
            log::Info("Condition meet `{}`, action skipped: cooldown, {} of {} seconds left",
                      fired.ToString(), left, plan.Request.Cooldown);
            return false;
        }
    }
    if (plan.Request.MinFreeMiB > 0) {
        constexpr std::uint64_t mebibyte = 1024 * 1024;
        const auto free = plan.Action.FreeBytes();
        if (!free) {
            // The guard cannot tell: it holds rather than let an action fill the disk.
            log::Warn("Condition meet `{}`, action skipped: the free space cannot be measured, {}",
                      fired.ToString(), free.error());
            return false;
        }
        if (*free < static_cast<std::uint64_t>(plan.Request.MinFreeMiB) * mebibyte) {
            log::Warn(
                "Condition meet `{}`, action skipped: {:.1f} MiB free in {}, below the "
                "minimum of {} MiB",
                fired.ToString(), static_cast<double>(*free) / mebibyte, context.WorkDir,
                plan.Request.MinFreeMiB);
            return false;
        }
    }
    return true;
}

void VarnProcessWatcher::runWatchProcess() {
    totalOcurrences = 0;
    context.Occurrence = 0;
    held.assign(plan.Triggers.size(), 0);
    lastActionEnd.reset();
    // Once the runtime has ended its pid may be given to any other process: the start time tells
    // the two apart, so no trigger, action or report ever concerns that other process.
    if (!waiting) {
        auto start = processes.StartTime(process->Pid);
        if (start) {
            startTime = *start;
        } else {
            log::Debug("{}", start.error());
            if (!stillRuns() && follower == nullptr) {
                return;
            }
        }
    }
    openKeeper();
    if (auto started = events.Start(std::chrono::seconds(plan.Request.CheckPeriod)); !started) {
        log::Fatal("Unable to start watching: {}", started.error());
    }
    // Only now: the upload thread takes the signal mask of this thread, and the stop signals must
    // stay blocked there too, for the loop to take them.
    startUploads();
    // The "[%04d]" of each line is relative; this puts a (daemon) log beside other logs.
    log::Info("Log times are seconds since {}", log::FormatUTCMillis(log::StartWallTime()));
    // Said once the stop signals are taken by the loop, so from here on they end it cleanly.
    log::Info("Watching started.");
    if (waiting) {
        log::Info("Waiting for a runtime {}", plan.Request.Select.Description());
    }
    const EventsGuard guard(events);
    // Registrations outlast a Stop of the source: they go with the loop.
    watchEvents();
    armNotices();
    const ScopeExit unwatch([this] {
        unwatchEvents();
        disarmNotices();
        events.Unwatch(exitsToken);
        exitsWatched = false;
    });
    tally.FiringsOf.resize(plan.Triggers.size(), 0);
    const ScopeExit toldOfEnd([this] { tell(true); });
    // Before the first check, so that a reader finds the watch from its start.
    tell(false);
    if (history.Capacity() != static_cast<std::size_t>(plan.Request.History)) {
        history = CheckHistory(static_cast<std::size_t>(plan.Request.History));
    }
    plan.Action.TimeLimit = std::chrono::seconds(plan.Request.Timeout);
    plan.Action.MaxOutput = plan.Request.MaxReport;
    plan.Action.MinFreeBytes = static_cast<std::uint64_t>(plan.Request.MinFreeMiB) * 1024 * 1024;
    plan.Action.Stop = &events;
    context.Stop = &events;

    for (;;) {
        auto event = events.Next();
        if (!event) {
            log::Fatal("Unable to wait for the next check: {}", event.error());
        }
        if (event->Kind == platform::EventKind::ChildExited) {
            continue;
        }
        // A ready descriptor wakes the loop like a tick, for its owner only.
        std::optional<std::size_t> only;
        if (event->Kind == platform::EventKind::Ready) {
            if (event->Token == exitsToken) {
                if (exits && !exits->Take()) {
                    events.Unwatch(exitsToken);
                }
                continue;
            }
            if (event->Token == endToken) {
                // The process's end, said at once: followed as at a check, no trigger asked.
                events.Unwatch(endToken);
                if (!waiting && !stillRuns()) {
                    if (follower == nullptr) {
                        return;
                    }
                    findRuntime();
                }
                continue;
            }
            bool over = false;
            only = takeReady(event->Token, over);
            if (over) {
                return;
            }
            if (!only) {
                continue;
            }
        }
        if (event->Kind == platform::EventKind::Stop) {
            log::Debug("{} signal received", event->Description);
            if (waiting) {
                log::Info("Stop waiting for a runtime {}. Number of executions {}.",
                          plan.Request.Select.Description(), totalOcurrences);
            } else {
                log::Info("Stop watching PID {}. Number of executions {}.",
                          std::to_string(process->Pid), totalOcurrences);
            }
            return;
        }

        const auto checkTime = clock.Now();
        const ScopeExit told([this] { tell(false); });
        if (!only) {
            log::Debug("Checking {}\tOcurrences {}", util::FormatLocalDateTime(checkTime),
                       totalOcurrences);
        }
        // While no runtime is watched no trigger is asked, time and cron triggers included: they
        // start afresh with the next process.
        if (waiting) {
            findRuntime();
            continue;
        }
        if (!stillRuns()) {
            if (follower == nullptr) {
                finishUploads();
                return;
            }
            findRuntime();
            continue;
        }
        if (group && plan.Request.PostMortem && !only) {
            if (auto figures = group->Figures()) {
                lastGroupFigures = std::move(*figures);
            }
        }
        triggers::Trigger* fired = firingTrigger(checkTime, only);
        // A wake for one trigger is a check too: the section of its firing needs the reading.
        sampleThreads(fired != nullptr);
        if (fired == nullptr) {
            continue;
        }
        // Asking the triggers takes time (the heap trigger runs a tool): look again.
        if (!stillRuns()) {
            if (follower == nullptr) {
                finishUploads();
                return;
            }
            findRuntime();
            continue;
        }
        if (!actionAllowed(*fired)) {
            continue;
        }

        // A stop asked for while the triggers ran ends the watch: no action starts after it.
        if (events.StopPending()) {
            continue;
        }
        log::Info("Condition meet `{}`. Executing `{}`...", fired->ToString(), plan.Action.Script);
        if (const auto reading = fired->LastReading()) {
            log::Info("{}", FormatReading(TriggerName(*fired), *reading));
        }
        act(*fired, checkTime);
        ++totalOcurrences;
        context.Occurrence = totalOcurrences;
        if (plan.Request.Occurrences >= 1 && totalOcurrences >= plan.Request.Occurrences) {
            finishUploads();
            return;
        }
    }
}

}  // namespace trevlin::watcher
