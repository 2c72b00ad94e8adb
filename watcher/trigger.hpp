// The interface every trigger kind implements.
#pragma once

#include <string>

namespace trevlin::watcher {

/// One watch condition. Owned by the watcher's list and asked once per check, in list order.
class Trigger {
public:
    virtual ~Trigger() = default;

    /// Evaluates the condition now; true means "fire". May change the trigger's own state.
    /// Never passes errors on: a failure is logged at error level and answers false.
    [[nodiscard]] virtual bool IsTriggered() = 0;

    /// Returns the trigger expression that parses back into an equal trigger (time=60).
    [[nodiscard]] virtual std::string ToArg() const = 0;

    /// Returns a one-line description for logs and prompts.
    [[nodiscard]] virtual std::string ToString() const = 0;
};

}  // namespace trevlin::watcher
