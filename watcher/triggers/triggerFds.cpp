// The descriptors trigger's check.
#include "watcher/triggers/triggerFds.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "watcher/triggers/sameUser.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// Pid is copied from the record once, here, while Owner is read through the reference at each
// check.
DescriptorsTrigger::DescriptorsTrigger(std::int64_t count, Comparison op,
                                       const processlocator::VarnProcess& varnProcess,
                                       platform::ProcessFacts& processFacts)
    : Count(count),
      Operator(op),
      Pid(varnProcess.Pid),
      VarnProcess(varnProcess),
      facts(processFacts) {}

bool DescriptorsTrigger::IsTriggered() {
    // Cleared first, so a refused or failed check reports no figure instead of the previous one.
    last.reset();
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for fds trigger", Symbol(Operator));
        return false;
    }
    // Another user's descriptor directory is closed to anyone but the superuser.
    if (!facts.Superuser() && !runsAsOwner(facts, VarnProcess.Owner, "Fds")) {
        // No message is needed here: runsAsOwner logs both of its failures, with "Fds" as the
        // trigger's name.
        return false;
    }
    const auto count = facts.DescriptorCount(Pid);
    // A failed count must not pass for zero, which would fire every fds<N trigger with a limit
    // above 0.
    if (!count) {
        log::Error("can't count the open file descriptors of PID {}: {}", Pid, count.error());
        return false;
    }
    last = Reading{std::to_string(*count), LimitText(Operator, Count), {}};
    log::Debug("FdsTrigger PID {} : fds {} limit {} {}", Pid, *count, Symbol(Operator), Count);
    // The limit itself does not fire: with fds>1000, a count of 1000 answers false and 1001
    // answers true.
    return Holds(Operator, *count, Count);
}

std::string DescriptorsTrigger::ToArg() const {
    return fmt::format("fds{}{}", Symbol(Operator), Count);
}

std::string DescriptorsTrigger::ToString() const {
    return fmt::format("When number of open file descriptors for PID {} is {} {}", Pid,
                       Symbol(Operator), Count);
}

}  // namespace trevlin::watcher::triggers
