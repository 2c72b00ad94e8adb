// The connections trigger: conns>N or conns<N, counting the process's TCP and UDP endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the watched process holds strictly more (">") or fewer ("<") endpoints than the
/// limit. Every TCP and UDP endpoint counts, listening and TIME_WAIT ones included, except those
/// in CLOSE_WAIT. Works only when this tool runs as the process's owner or as the superuser;
/// otherwise every check logs so and does not fire. A process that has ended holds none.
class ConnectionsTrigger final : public Trigger {
public:
    /// The record and the facility must outlive the trigger.
    ConnectionsTrigger(std::int32_t pid, std::int64_t count, Comparison op,
                       const processlocator::VarnProcess& varnProcess,
                       platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "conns>500".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When number of connections for PID 4242 is > 500".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the connection count of the last check and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Count;
    Comparison Operator;
    std::int32_t Pid;
    const processlocator::VarnProcess& VarnProcess;

private:
    platform::ProcessFacts& facts;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
