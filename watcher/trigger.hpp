// The interface every trigger kind implements.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace trevlin::watcher {

struct WatchContext;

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

    /// Called once by the watcher before it starts (also before it hands the watch to a daemon
    /// copy): checks what can be checked ahead (a script's program) and may keep a reference to
    /// context, which outlives the watch. Fails with the reason the watch cannot work. By
    /// default there is nothing to check.
    [[nodiscard]] virtual util::Result<void> Prepare(const WatchContext& /*context*/) { return {}; }

    /// True for a trigger that fires on a schedule (time, cron) rather than when a condition
    /// holds; the watch's "held for N checks" rule does not apply to it.
    [[nodiscard]] virtual bool FiresOnSchedule() const { return false; }

    /// Returns the longest check period that still lets the trigger fire on time (a time
    /// trigger's interval), or nothing when any period will do, as for a condition. The watch's
    /// check period is fitted to it (FitCheckPeriod).
    [[nodiscard]] virtual std::optional<std::chrono::seconds> LongestCheckPeriod() const {
        return std::nullopt;
    }
};

}  // namespace trevlin::watcher
