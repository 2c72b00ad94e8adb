// The descriptors trigger: fds>N or fds<N, N a count of open file descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the runtime holds strictly more (">") or fewer ("<") open descriptors than the
/// limit. Works only when this tool runs as the runtime's owner or as the superuser; otherwise
/// every check logs so and does not fire.
class DescriptorsTrigger final : public Trigger {
public:
    /// op is Above or Below (the builder refuses Equal). The record and the facility must
    /// outlive the trigger.
    DescriptorsTrigger(std::int64_t count, Comparison op,
                       const processlocator::VarnProcess& varnProcess,
                       platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "fds>1000".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When number of open file descriptors for PID 4242 is > 1000".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the figure of the last check and the limit.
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
