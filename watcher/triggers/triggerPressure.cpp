// The pressure trigger's check.
#include "watcher/triggers/triggerPressure.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// Compares the share of the last 10 s that some tasks spent stalled on memory with a percentage.
// IsTriggered reads the current figure whenever it is called; Prepare may add a kernel notice,
// whose handle EventDescriptor exposes so that a stall can be noticed between checks. The notice
// decides nothing itself: firing rests on the figure IsTriggered reads.
PressureTrigger::PressureTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                                 platform::ProcessFacts& processFacts)
    : Percentage(percentage), Operator(op), Pid(pid), facts(processFacts) {}

bool PressureTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for pressure trigger", Symbol(Operator));
        return false;
    }
    const auto pressure = facts.PressureOf(Pid);
    if (!pressure) {
        log::Error("can't read the memory pressure of PID {}: {}", Pid, pressure.error());
        return false;
    }
    // The source and path are logged once per trigger rather than at each check.
    if (!sourceSaid) {
        log::Debug("PressureTrigger PID {} : reading {} ({})", Pid, pressure->Source,
                   pressure->Path);
        sourceSaid = true;
    }
    last = Reading{PercentText(pressure->Some10), LimitText(Operator, Percentage, "%"),
                   pressure->Source};
    log::Debug("PressureTrigger PID {} : some avg10 {:.2f}% limit {} {}%", Pid, pressure->Some10,
               Symbol(Operator), Percentage);
    return Holds(Operator, pressure->Some10, static_cast<double>(Percentage));
}

util::Result<void> PressureTrigger::Prepare(const WatchContext& /*context*/) {
    // Once a notice is held, a repeated call keeps it instead of registering another.
    if (Operator != Comparison::Above || stalls) {
        return {};
    }
    auto notice = facts.NoticePressure(Pid, Percentage);
    // A refused notice is no failure of Prepare, since the regular checks still read the pressure
    // without it.
    if (!notice) {
        log::Debug("PressureTrigger PID {} : checked at each check only: {}", Pid, notice.error());
        return {};
    }
    stalls = std::move(*notice);
    return {};
}

std::optional<int> PressureTrigger::EventDescriptor() const {
    // There is no descriptor before Prepare, for "<", or when the notice was refused.
    if (!stalls) {
        return std::nullopt;
    }
    return stalls->Handle();
}

std::string PressureTrigger::ToArg() const {
    return fmt::format("pressure{}{}", Symbol(Operator), Percentage);
}

std::string PressureTrigger::ToString() const {
    return fmt::format("When memory stalls of PID {} are {} {}% of the last 10 s", Pid,
                       Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
