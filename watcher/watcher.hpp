// The watch: the checks before start, the summary, and the check loop that runs the action when
// a trigger fires; the hand-over to a daemon copy is the command line's (HandOver).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "watcher/action.hpp"
#include "watcher/checkObserver.hpp"
#include "watcher/evidence.hpp"
#include "watcher/follower.hpp"
#include "watcher/handOver.hpp"
#include "watcher/postMortem.hpp"
#include "watcher/reportKeeper.hpp"
#include "watcher/triggers/threadUsage.hpp"
#include "watcher/triggers/trigger.hpp"
#include "watcher/uploads.hpp"
#include "watcher/watchContext.hpp"
#include "watcher/watchPlan.hpp"

namespace trevlin::platform {
class Clock;
class Directory;
class EventSource;
class ProcessFacts;
}  // namespace trevlin::platform

namespace trevlin::watcher {

/// One watch of one process, built from its plan. Single-threaded.
class VarnProcessWatcher {
public:
    /// Takes plan whole. process is the watched record, owned by the caller; it, handOver (which
    /// shows the copy's options and launches a daemon copy) and the facilities must outlive the
    /// watcher.
    VarnProcessWatcher(WatchPlan plan, const processlocator::VarnProcess& process,
                       platform::EventSource& events, HandOver& handOver, platform::Clock& clock,
                       platform::ProcessFacts& processes);

    /// Runs the whole watch. While the action runs, the loop's stop signals reach it: the first
    /// gives it 10 s to finish, a second ends it at once; its report is completed (with a line
    /// saying it was stopped) and the watch then ends as for any stop signal.
    /// Returns when the loop ends (occurrence limit, a signal, or the end of the watched process,
    /// after the action that was running), when the running user cannot be identified (logged),
    /// or once daemon mode has launched its copy. Ends the process through the fatal log when the
    /// check period is below one second, HoldChecks is below 1, the work directory cannot take
    /// reports, the action's or a script trigger's program cannot be found or executed (these
    /// checks come first, in both modes), the loop cannot wait, or the copy cannot be launched.
    void Start();

    /// Makes the watch follow its runtime (Request.Follow): when the watched process ends, after
    /// any running action, the watch warns, waits for follower to find the runtime again (checked
    /// every check period; a process that is found must be another one than the one that ended)
    /// and then watches the new process with triggers built afresh for it, the occurrence count,
    /// the cooldown, the history and the reports (those --keep counts included) carrying over.
    /// With waiting, the watch starts without a runtime and waits for one first; the process
    /// given to the constructor then only stands in (its Pid 0) and its triggers are never asked.
    /// follower must outlive the watch. Call before Start.
    void FollowWith(Follower& follower, bool waiting);

    /// Has observer told of the tally after every check of the loop and at its end (not in the
    /// process that only launches a daemon copy). observer must outlive the watch. Call before
    /// Start.
    void Observe(CheckObserver& observer);

    /// Makes the watch copy each report and its companions through service (Request.Upload):
    /// Start checks the settings first (a failure ends the process through the fatal log, also
    /// before a daemon copy is launched), the loop starts the queue and enqueues every report it
    /// writes; --keep leaves what is queued; the end of the watch by its occurrence count or its
    /// runtime's end waits up to UploadDrainLimit for the queue (a stop signal cuts that short).
    /// service must outlive the watch. Call before Start.
    void UploadWith(UploadService& service);

    /// Returns how many files wait for their upload; 0 without uploads.
    [[nodiscard]] std::size_t QueuedUploads() const { return uploads ? uploads->Queued() : 0; }

    /// Returns the plan the watch runs, as given and as the loop has used it so far (the
    /// action's time limit and stop source are set when the loop starts).
    [[nodiscard]] const WatchPlan& Plan() const { return plan; }

    /// Returns the work directory as Start opened it (after the checks before start), through
    /// which every report, pid and log file of the watch is created; null before that. It stays
    /// open, and the pointer valid, while the watcher lives.
    [[nodiscard]] platform::Directory* WorkDirectory() const { return workDir.get(); }

private:
    void runWatchProcess();
    /// Asks the triggers in order and returns the first that fires, applying HoldChecks; null
    /// when none does. Records the check's figures, taken at checkTime, in the history. With
    /// only, asks that trigger alone (its event came) and records no figures.
    triggers::Trigger* firingTrigger(std::chrono::system_clock::time_point checkTime,
                                     std::optional<std::size_t> only = std::nullopt);
    /// Has the loop wait on the event descriptors of the triggers and of the follow step for the
    /// process watched now; unwatchEvents stops that (before the triggers or the process change).
    void watchEvents();
    void unwatchEvents();
    /// Handles the ready descriptor of token: the follow step's looks at the process at once;
    /// a trigger's takes its event. Returns the trigger to ask alone, or nothing when no trigger
    /// is to be asked. Sets ended when the watch is over.
    std::optional<std::size_t> takeReady(std::uint64_t token, bool& ended);
    /// Makes the keeper on the first start of the loop, on the work directory opened by Start.
    void openKeeper();
    /// Runs the action into its report for the trigger that fired at the check at checkTime, with
    /// the evidence section when History asks for it, and keeps the reports to Keep.
    void act(const triggers::Trigger& fired, std::chrono::system_clock::time_point checkTime);
    /// With Threads asked for, reads the threads' times of this check and, when fired, keeps the
    /// busiest-threads section for the report (a second reading 1 s later when this check is the
    /// first).
    void sampleThreads(bool fired);
    /// Returns whether the action may run now; logs why not (cooldown, free space, a replaced
    /// work directory).
    bool actionAllowed(const triggers::Trigger& fired);
    /// Returns whether the watched pid still names the process that started at startTime; logs
    /// the end of the watch (or, when following, of the process) when it does not.
    bool stillRuns();
    /// Looks for the followed runtime once; when found, watches it from now on. Returns whether a
    /// runtime is watched now.
    bool findRuntime();
    /// Makes found, whose process started at start, the watched process, with triggers and
    /// action made for it.
    void watchAnew(processlocator::VarnProcess found, std::uint64_t start);
    /// Logs what the record of the watched process says about it.
    void logProcess() const;
    /// Once the loop waits: asks the kernel for the notice of the watched process's end and, as
    /// root, starts hearing how processes end; records what is needed to
    /// tell how the process ended once it is gone (its working directory, command line, memory
    /// group).
    void armNotices();
    /// Stops waiting on the notices of the watched process and drops them.
    void disarmNotices();
    /// Returns what is known of how the watched process, now gone, ended.
    EndFacts endFacts();
    /// Writes the post-mortem of the watched process, which ended as facts say.
    void writePostMortem(const EndFacts& facts, const std::string& how);
    /// Tells the observers of the check just made, or of the end of the loop.
    void tell(bool end);
    /// Sets whom the action and the script triggers serve for the watched process (its user,
    /// unless they are to run as root) and returns how the summary names that user.
    std::string chooseRunAs();
    /// Starts the queue on the first start of the loop, when the watch uploads.
    void startUploads();
    /// At the end of a watch by count or by its runtime's end: waits for the queue.
    void finishUploads();

    WatchPlan plan;
    /// The watched process: the caller's record, or the one owned here once followed to another.
    const processlocator::VarnProcess* process;
    std::unique_ptr<processlocator::VarnProcess> owned;
    /// When the watched process started; absent while no runtime is watched.
    std::optional<std::uint64_t> startTime;
    Follower* follower = nullptr;
    /// Waiting for the followed runtime: no trigger is asked meanwhile.
    bool waiting = false;
    /// The process that ended last (pid and start time), which a runtime found must not be.
    std::optional<std::pair<std::int32_t, std::uint64_t>> ended;
    /// The last runtime found that this watch cannot watch (pid and start time), which is not
    /// looked at again while it runs.
    std::optional<std::pair<std::int32_t, std::uint64_t>> refused;
    /// What the last look for the runtime reported (a problem, or several matches), so that it is
    /// said once per change.
    std::string lastFinding;
    std::int64_t totalOcurrences = 0;
    /// What the programs of the watch are told; filled by Start.
    WatchContext context;
    /// The figures of the last checks, for the reports' closing section.
    CheckHistory history;
    /// The threads' times at each check, with Threads asked for.
    triggers::ThreadSampler threadSampler;
    /// The busiest-threads section of the firing at hand; empty without one.
    std::string threadsSection;
    /// The tokens the loop waits on now: the follow step's and, per trigger, its index plus one.
    std::vector<std::uint64_t> watchedTokens;
    /// Per trigger, in list order: the consecutive checks its condition has held.
    std::vector<std::int64_t> held;
    /// When the last action ended, for the cooldown; absent before the first.
    std::optional<std::chrono::steady_clock::time_point> lastActionEnd;
    platform::EventSource& events;
    HandOver& handOver;
    platform::Clock& clock;
    platform::ProcessFacts& processes;
    std::unique_ptr<platform::Directory> workDir;
    /// Removes old reports when Keep asks for it, through workDir; made when the loop first starts
    /// and kept across restarts of the loop, so reports of an earlier run still count.
    std::unique_ptr<ReportKeeper> keeper;
    /// The tokens of the watch's own descriptors: the end of the watched process and the news of
    /// ending processes; far above those of the follow step and the triggers.
    static constexpr std::uint64_t endToken = std::uint64_t{1} << 62;
    static constexpr std::uint64_t exitsToken = endToken + 1;
    /// The kernel's notice of the watched process's end, while the loop waits on it.
    std::unique_ptr<platform::Notice> endNotice;
    /// As root: how processes end, and the kernel's log, heard from the first start of the loop.
    std::unique_ptr<platform::ExitRecorder> exits;
    std::string exitsMissing;
    bool exitsWatched = false;
    std::unique_ptr<platform::KernelLog> kernelLog;
    /// Recorded while the watched process lives, for after its end.
    std::unique_ptr<platform::GroupRecord> group;
    std::optional<std::uint64_t> oomKillsAtStart;
    std::optional<platform::GroupMemory> lastGroupFigures;
    std::string workingDirectory;
    std::string runtimeCommandLine;
    std::optional<std::uint32_t> runtimeUid;
    /// What the observers are told; its counts carry over restarts of a followed runtime.
    WatchTally tally;
    std::vector<CheckObserver*> observers;
    UploadService* uploadService = nullptr;
    /// Goes before the work directory it reads through.
    std::unique_ptr<Uploads> uploads;
};

}  // namespace trevlin::watcher
