// The connections trigger's check.
#include "watcher/triggers/triggerConnections.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "watcher/triggers/sameUser.hpp"

namespace trevlin::watcher::triggers {

namespace log = util::log;

// The pid and the record arrive separately: connections are read for pid, while the owner check
// uses the record's Owner. Both must describe the same process. The record is held by reference,
// not copied.
ConnectionsTrigger::ConnectionsTrigger(std::int32_t pid, std::int64_t count, Comparison op,
                                       const processlocator::VarnProcess& varnProcess,
                                       platform::ProcessFacts& processFacts)
    : Count(count), Operator(op), Pid(pid), VarnProcess(varnProcess), facts(processFacts) {}

bool ConnectionsTrigger::IsTriggered() {
    last.reset();
    // Tested before any reading, so an operator that can't work costs no look at the process.
    if (!IsStrict(Operator)) {
        log::Error("Operator {} is not valid for connections trigger", Symbol(Operator));
        return false;
    }
    // The superuser may read any process's descriptors and sockets.
    if (!facts.Superuser() && !runsAsOwner(facts, VarnProcess.Owner, "Connections")) {
        // runsAsOwner has already logged the reason, and last stays empty because nothing was
        // measured.
        return false;
    }
    const auto connections = facts.Connections(Pid);
    if (!connections) {
        log::Error("Can't get connections for process {}, {}", Pid, connections.error());
        return false;
    }

    // Counted by hand rather than taken from the size of the list, since some entries are skipped.
    std::int64_t count = 0;
    for (const auto& c : *connections) {
        // A CLOSE_WAIT socket is one the peer has already closed; it is not a live connection.
        if (c.Status == "CLOSE_WAIT") {
            continue;
        }
        ++count;
        log::Debug(
            "ConnectionsTrigger  fd={} family={} type={} status={} localIP={} localPort={} "
            "remoteIP={} remotePort={}\n",
            c.Fd, c.Family, c.Type, c.Status, c.LocalIP, c.LocalPort, c.RemoteIP, c.RemotePort);
    }
    log::Debug("ConnectionsTrigger PID {} : count {} limit {} {}", Pid, count, Symbol(Operator),
               Count);
    // Set only once the count is complete, so an empty last means that the check failed, while a
    // count of 0 is a real figure.
    last = Reading{std::to_string(count), LimitText(Operator, Count), {}};
    // With conns>500, 501 endpoints of which one is in CLOSE_WAIT give a count of 500, which does
    // not fire.
    return Holds(Operator, count, Count);
}

std::string ConnectionsTrigger::ToArg() const {
    return fmt::format("conns{}{}", Symbol(Operator), Count);
}

std::string ConnectionsTrigger::ToString() const {
    return fmt::format("When number of connections for PID {} is {} {}", Pid, Symbol(Operator),
                       Count);
}

}  // namespace trevlin::watcher::triggers
