// The thread-count trigger: thread>N or thread<N.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the watched process has strictly more (">") or fewer ("<") threads than the limit.
/// Equal never fires and logs so at every check; a failed reading (the process has
/// ended) is logged and does not fire.
class ThreadsTrigger final : public Trigger {
public:
    /// The facility must outlive the trigger.
    ThreadsTrigger(std::int32_t pid, std::int32_t count, Comparison op,
                   platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "thread>200".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When thread count for PID 4242 is > 200".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the thread count of the last check and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int32_t Count;
    Comparison Operator;
    std::int32_t Pid;

private:
    platform::ProcessFacts& facts;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
