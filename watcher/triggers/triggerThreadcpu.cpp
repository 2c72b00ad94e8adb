// The busiest-thread trigger's check.
#include "watcher/triggers/triggerThreadcpu.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// The reading's result is dropped because the sampler keeps what it needs, and a failure here goes
// unreported: the first check simply samples again.
ThreadcpuTrigger::ThreadcpuTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                                   platform::ProcessFacts& processFacts,
                                   platform::Clock& monotonicClock)
    : Percentage(percentage), Operator(op), Pid(pid), sampler(processFacts, monotonicClock) {
    // Two readings microseconds apart tell nothing: the first check spans a whole period.
    (void)sampler.Sample(Pid);
}

// Samples before looking at the operator, so the sampler's baseline moves on even when the
// comparison is refused. Every early return leaves the last reading empty, as it is filled only
// once a busiest thread is known.
bool ThreadcpuTrigger::IsTriggered() {
    last.reset();
    auto sampled = sampler.Sample(Pid);
    if (!sampled) {
        log::Error("can't read the threads' cpu usage of PID {}: {}", Pid, sampled.error());
        return false;
    }
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for threadcpu trigger", Symbol(Operator));
        return false;
    }
    // The first reading is the baseline.
    if (!*sampled) {
        return false;
    }
    const ThreadInterval& interval = **sampled;
    if (interval.Threads.empty()) {
        log::Error("can't read the threads' cpu usage of PID {}: it has no threads", Pid);
        return false;
    }
    // Relies on the sampler listing the busiest thread first; the emptiness check above must stay
    // before this, since front() on an empty list is undefined.
    const ThreadShare& busiest = interval.Threads.front();
    const std::string name = util::EscapeControls(busiest.Name);
    log::Debug("ThreadcpuTrigger PID {} : busiest thread {} {} cpu {:f}% limit {} {}%", Pid,
               busiest.Tid, name, busiest.Percent, Symbol(Operator), Percentage);
    last =
        Reading{fmt::format("{} (thread {} {})", PercentText(busiest.Percent), busiest.Tid, name),
                LimitText(Operator, Percentage, "%"),
                {}};
    // Strict on the unrounded share: with a limit of 50, a share of 50.0 fires neither ">" nor
    // "<", while 50.01 fires ">".
    return Holds(Operator, busiest.Percent, static_cast<double>(Percentage));
}

std::string ThreadcpuTrigger::ToArg() const {
    return fmt::format("threadcpu{}{}", Symbol(Operator), Percentage);
}

std::string ThreadcpuTrigger::ToString() const {
    return fmt::format("When the busiest thread of PID {} is {} {}% of one core", Pid,
                       Symbol(Operator), Percentage);
}

}  // namespace trevlin::watcher::triggers
