// The thread-count trigger's check.
#include "watcher/triggers/triggerThreads.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

ThreadsTrigger::ThreadsTrigger(std::int32_t pid, std::int32_t count, Comparison op,
                               platform::ProcessFacts& processFacts)
    : Count(count), Operator(op), Pid(pid), facts(processFacts) {}

// Refuses a non-strict operator before asking for the count, so such a trigger reads nothing from
// the process. Each check stands alone: a count needs no baseline, so the first check can already
// fire.
bool ThreadsTrigger::IsTriggered() {
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for thread trigger", Symbol(Operator));
        return false;
    }
    const auto threads = facts.ThreadCount(Pid);
    if (!threads) {
        log::Error("can't read thread count: {}", threads.error());
        return false;
    }
    log::Debug("ThreadsTrigger count PID {} : thread_count {} limit {} {}", Pid, *threads,
               Symbol(Operator), Count);
    // Stored before the comparison, so the count can also be reported for a check that does not
    // fire. With a limit of 200, a count of 200 fires neither operator and 201 fires ">".
    last = Reading{std::to_string(*threads), LimitText(Operator, Count), {}};
    return Holds(Operator, *threads, Count);
}

std::string ThreadsTrigger::ToArg() const {
    return fmt::format("thread{}{}", Symbol(Operator), Count);
}

std::string ThreadsTrigger::ToString() const {
    return fmt::format("When thread count for PID {} is {} {}", Pid, Symbol(Operator), Count);
}

}  // namespace trevlin::watcher::triggers
