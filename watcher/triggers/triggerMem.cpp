// The memory trigger's check.
#include "watcher/triggers/triggerMem.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// Measures a process's memory as a percentage of its limit and compares that with the trigger's
// threshold. Each check fetches the figures anew and turns away a zero limit before dividing, so
// MemoryPercent relies on its caller for a non-zero Limit. MemorySource words the origin of the
// figures for both the stored reading and the debug line. An operator that is not strict, a failed
// read or a zero limit is logged as an error and counts as not fired.
double MemoryPercent(const platform::LimitedMemory& memory) {
    return 100.0 * static_cast<double>(memory.Used) / static_cast<double>(memory.Limit);
}

std::string MemorySource(const platform::LimitedMemory& memory) {
    if (memory.CgroupVersion == 0) {
        return "VmRSS over the machine's total";
    }
    // Cgroup names are chosen by whoever made them.
    std::string text =
        fmt::format("cgroup v{} {}", memory.CgroupVersion, util::EscapeControls(memory.Cgroup));
    // The limit may be set on a different group from the one whose usage is measured, so the
    // second name appears only when the two differ.
    if (memory.LimitCgroup != memory.Cgroup) {
        text += fmt::format(", limit of {}", util::EscapeControls(memory.LimitCgroup));
    }
    return text;
}

MemoryTrigger::MemoryTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                             platform::ProcessFacts& processFacts)
    : Percentage(percentage), Operator(op), Pid(pid), facts(processFacts) {}

bool MemoryTrigger::IsTriggered() {
    // Clearing first keeps a failed check from leaving an earlier check's figure in LastReading.
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for mem trigger", Symbol(Operator));
        return false;
    }
    const auto memory = facts.MemoryAgainstLimit(Pid);
    if (!memory) {
        log::Error("can't read the memory of PID {} against its limit: {}", Pid, memory.error());
        return false;
    }
    // Dividing by 0 would give infinity, which passes any ">" threshold, or NaN when Used is 0
    // too.
    if (memory->Limit == 0) {
        log::Error("can't read the memory of PID {} against its limit: the limit is 0", Pid);
        return false;
    }
    const double percent = MemoryPercent(*memory);
    last =
        Reading{PercentText(percent), LimitText(Operator, Percentage, "%"), MemorySource(*memory)};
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
    // Used 950 of Limit 1000 gives 95, so mem>90 fires; exactly 90 does not, as the comparison is
    // strict.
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
