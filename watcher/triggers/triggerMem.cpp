// The memory trigger's check.
#include "watcher/triggers/triggerMem.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

namespace {

std::string mibText(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

std::string GroupMemoryLines(const platform::GroupMemory& memory) {
    std::string text = fmt::format(
        "[trevlin] Memory group {} (cgroup v{}): limit {}{}, usage {}, working set {}\n",
        util::EscapeControls(memory.Group), memory.Version, mibText(memory.Limit),
        memory.Limiting != memory.Group
            ? fmt::format(" of {}", util::EscapeControls(memory.Limiting))
            : std::string(),
        mibText(memory.Usage), mibText(memory.WorkingSet));
    if (!memory.Breakdown.empty()) {
        std::string parts;
        for (const auto& [key, bytes] : memory.Breakdown) {
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", key, mibText(bytes));
        }
        text += fmt::format("[trevlin]   {}\n", parts);
    }
    return text;
}

double MemoryPercent(const platform::LimitedMemory& memory) {
    return 100.0 * static_cast<double>(memory.Used) / static_cast<double>(memory.Limit);
}

std::string MemorySource(const platform::LimitedMemory& memory) {
    if (memory.CgroupVersion == 0) {
        return "VmRSS over the machine's total";
    }
    // Cgroup names are chosen by whoever made them.
    std::string text =
        fmt::format("cgroup v{} {}", memory.CgroupVersion, util::LogText(memory.Cgroup));
    if (memory.LimitCgroup != memory.Cgroup) {
        text += fmt::format(", limit of {}", util::LogText(memory.LimitCgroup));
    }
    return text;
}

MemoryTrigger::MemoryTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                             platform::ProcessFacts& processFacts)
    : Percentage(percentage), Operator(op), Pid(pid), facts(processFacts) {}

util::Result<void> MemoryTrigger::Prepare(const WatchContext& /*context*/) {
    if (level) {
        return {};
    }
    auto notice = facts.NoticeMemoryLevel(Pid, Percentage);
    if (!notice) {
        log::Debug("MemTrigger PID {} : checked at each check only: {}", Pid, notice.error());
        return {};
    }
    level = std::move(*notice);
    log::Debug("MemTrigger PID {} : the kernel tells when the group passes {}% of its limit", Pid,
               Percentage);
    return {};
}

std::optional<int> MemoryTrigger::EventDescriptor() const {
    if (!level) {
        return std::nullopt;
    }
    return level->Handle();
}

void MemoryTrigger::TakeEvent() {
    if (level && !level->Take()) {
        log::Debug("MemTrigger PID {} : the kernel's notice is gone; checked at each check only",
                   Pid);
    }
}

bool MemoryTrigger::IsTriggered() {
    last.reset();
    details.clear();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for mem trigger", Symbol(Operator));
        return false;
    }
    const auto memory = facts.MemoryAgainstLimit(Pid);
    if (!memory) {
        log::Error("can't read the memory of PID {} against its limit: {}", Pid, memory.error());
        return false;
    }
    if (memory->Limit == 0) {
        log::Error("can't read the memory of PID {} against its limit: the limit is 0", Pid);
        return false;
    }
    const double percent = MemoryPercent(*memory);
    last =
        Reading{PercentText(percent), LimitText(Operator, Percentage, "%"), MemorySource(*memory)};
    if (memory->CgroupVersion != 0) {
        // Taken once: a group without its figures gives the reading alone.
        if (!group && !groupTried) {
            groupTried = true;
            if (auto taken = facts.HoldMemoryGroup(Pid)) {
                group = std::move(*taken);
            }
        }
        if (group) {
            if (const auto figures = group->Figures()) {
                details = GroupMemoryLines(*figures);
            } else {
                log::Debug("MemTrigger PID {} : no group figures: {}", Pid, figures.error());
            }
        }
    }
    if (memory->CgroupVersion == 0) {
        log::Debug("MemTrigger PID {} : mem {:f}% (VmRSS {} of {} bytes, {}) limit {} {}%", Pid,
                   percent, memory->Used, memory->Limit, MemorySource(*memory), Symbol(Operator),
                   Percentage);
    } else {
        log::Debug(
            "MemTrigger PID {} : mem {:f}% (working set {} = usage {} - inactive_file {} of {} "
            "bytes, {}) limit {} {}%",
            Pid, percent, memory->Used, memory->Usage, memory->InactiveFile, memory->Limit,
            MemorySource(*memory), Symbol(Operator), Percentage);
    }
    return Holds(Operator, percent, static_cast<double>(Percentage));
}

std::string MemoryTrigger::ToArg() const {
    return fmt::format("mem{}{}", Symbol(Operator), Percentage);
}

std::string MemoryTrigger::ToString() const {
    return fmt::format("When memory for PID {} is {} {}% of its limit", Pid, Symbol(Operator),
                       Percentage);
}

}  // namespace trevlin::watcher::triggers
