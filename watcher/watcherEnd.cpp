// The watch's side of the kernel's notices: what it waits on between the checks, and what it finds
// out and writes when the watched runtime has ended.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/events.hpp"
#include "platform/files.hpp"
#include "platform/processFacts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/timeFormat.hpp"
#include "watcher/triggers/triggerMem.hpp"
#include "watcher/watcher.hpp"

namespace trevlin::watcher {
namespace {

namespace log = util::log;

}  // namespace

void VarnProcessWatcher::armNotices() {
    // Heard from the first start on, whichever runtime is watched: the news of an end comes
    // once, and only to a listener that was there before it.
    if (!exits && exitsMissing.empty()) {
        if (!processes.Superuser()) {
            exitsMissing = "the kernel tells how a process ended only to root";
        } else if (auto recorder = processes.RecordExits()) {
            exits = std::move(*recorder);
        } else {
            exitsMissing = recorder.error().Message;
            log::Debug("How processes end is not heard: {}", recorder.error());
        }
        if (processes.Superuser()) {
            if (auto opened = processes.OpenKernelLog()) {
                kernelLog = std::move(*opened);
            } else {
                log::Debug("The kernel's log is not read: {}", opened.error());
            }
        }
    }
    if (exits && !exitsWatched) {
        if (auto watched = events.Watch(exits->Handle(), exitsToken); watched) {
            exitsWatched = true;
        } else {
            log::Debug("How processes end is heard at the end only: {}", watched.error());
        }
    }
    if (waiting || !startTime) {
        return;
    }
    const std::int32_t pid = process->Pid;
    if (exits) {
        exits->Expect(pid);
    }
    if (auto notice = processes.NoticeEnd(pid, *startTime)) {
        endNotice = std::move(*notice);
        if (auto watched = events.Watch(endNotice->Handle(), endToken); !watched) {
            log::Debug("The end of process {} is noticed at the checks only: {}", pid,
                       watched.error());
            endNotice.reset();
        }
    } else {
        log::Debug("The end of process {} is noticed at the checks only: {}", pid, notice.error());
    }
    // What tells how it ended once it is gone: its working directory and the runtime's options
    // say where its crash log and heap dump go, its group's kill count whether the out-of-memory
    // killer took it.
    if (auto cwd = processes.WorkingDirectory(pid)) {
        workingDirectory = std::move(*cwd);
    } else {
        workingDirectory.clear();
        log::Debug("{}", cwd.error());
    }
    if (auto words = processes.CommandLine(pid)) {
        runtimeCommandLine = std::move(*words);
    } else {
        runtimeCommandLine = process->Cmd;
    }
    if (auto identity = processes.Identity(pid)) {
        runtimeUid = identity->Uid;
    } else {
        runtimeUid.reset();
    }
    oomKillsAtStart.reset();
    lastGroupFigures.reset();
    if (auto taken = processes.HoldMemoryGroup(pid)) {
        group = std::move(*taken);
        if (auto figures = group->Figures()) {
            oomKillsAtStart = figures->OomKills;
            lastGroupFigures = std::move(*figures);
        }
    } else {
        group.reset();
        log::Debug("No memory group figures for process {}: {}", pid, taken.error());
    }
}

void VarnProcessWatcher::disarmNotices() {
    if (endNotice) {
        events.Unwatch(endToken);
        endNotice.reset();
    }
}

EndFacts VarnProcessWatcher::endFacts() {
    const std::int32_t pid = process->Pid;
    EndFacts facts;
    std::optional<platform::GroupMemory> now;
    if (group) {
        if (auto figures = group->Figures()) {
            now = std::move(*figures);
        }
    }
    const auto& known = now ? now : lastGroupFigures;
    if (known) {
        facts.Group = known->Group;
        facts.Limit = known->Limit;
    }
    const bool killsRose =
        now && now->OomKills && oomKillsAtStart && *now->OomKills > *oomKillsAtStart;
    if (exits) {
        facts.Exit = exits->ExitOf(pid);
    }
    const bool named = kernelLog && kernelLog->KilledForMemory(pid);
    // A kill in the group that came with another end than SIGKILL was another process's.
    constexpr int killSignal = 9;
    facts.KilledForMemory =
        named ||
        (killsRose && (!facts.Exit || (facts.Exit->Signalled && facts.Exit->Code == killSignal)));
    for (const auto& place : CrashLogPlaces(runtimeCommandLine, pid, workingDirectory)) {
        const auto glance = processes.GlanceAtFile(place, 0);
        // Only a file of the runtime's own user (or root's) is its crash log: anything else under
        // that name was put there by someone else.
        if (glance && runtimeUid && (glance->Owner == *runtimeUid || glance->Owner == 0)) {
            facts.CrashLog = place;
            break;
        }
    }
    if (!exits) {
        facts.Unknown = exitsMissing;
    } else {
        facts.Unknown = "the kernel sent no news of its exit";
    }
    return facts;
}

void VarnProcessWatcher::writePostMortem(const EndFacts& facts, const std::string& how) {
    if (!workDir) {
        return;
    }
    const std::int32_t pid = process->Pid;
    std::string text = FormatProcessReport(*process);
    text += fmt::format("[trevlin] Ended: {}\n", how);
    if (facts.CrashLog) {
        const auto copy = processes.GlanceAtFile(*facts.CrashLog, MaxCrashLogBytes);
        if (copy) {
            text += CrashLogSection(*facts.CrashLog, copy->Text, copy->Size);
        } else {
            text += fmt::format("[trevlin] Crash log not copied: {}\n",
                                util::EscapeControls(copy.error().Message));
        }
    }
    for (const auto& place : HeapDumpPlaces(runtimeCommandLine, pid, workingDirectory)) {
        const auto glance = processes.GlanceAtFile(place, 0);
        if (glance && runtimeUid && (glance->Owner == *runtimeUid || glance->Owner == 0)) {
            text += fmt::format("[trevlin] Heap dump: {} ({} bytes)\n", util::EscapeControls(place),
                                glance->Size);
            break;
        }
    }
    if (lastGroupFigures) {
        text += "[trevlin] At the last check:\n";
        text += triggers::GroupMemoryLines(*lastGroupFigures);
    }
    if (plan.Request.History > 0) {
        std::vector<std::string> headers;
        for (const auto& trigger : plan.Triggers) {
            headers.push_back(trigger->ToArg());
        }
        text += HistoryTable(headers, history);
    }
    const std::string name =
        fmt::format("watch_pid{}_end_{}UTC.txt", pid, util::FormatUTCStamp(clock.Now()));
    // Made as reports are: a new file, only readable by this tool's user.
    constexpr std::uint32_t permissions = 0600;
    auto file = workDir->CreateNew(name, permissions);
    if (!file) {
        log::Error("Can't write the post-mortem of process {}: {}", pid, file.error());
        return;
    }
    auto written = (*file)->Write(text);
    const auto madeFacts = (*file)->Facts();
    auto closed = (*file)->Close();
    if (!written || !closed) {
        log::Error("Can't write the post-mortem of process {}: {}", pid,
                   !written ? written.error() : closed.error());
        return;
    }
    log::Info("Post-mortem saved to {}", (*file)->Path());
    openKeeper();
    if (keeper && madeFacts) {
        const std::string& path = (*file)->Path();
        keeper->Remember(path.substr(path.rfind('/') + 1), *madeFacts);
        keeper->Prune();
    }
}

}  // namespace trevlin::watcher
