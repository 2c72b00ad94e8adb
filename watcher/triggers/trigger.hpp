// The interface every trigger kind implements.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace trevlin::watcher {
struct WatchContext;
}  // namespace trevlin::watcher

namespace trevlin::watcher::triggers {

/// What a trigger found at its last check, in the words of the log and the report: the value
/// line "cpu 93.4% > 80%" is the trigger's name followed by Value, Limit and, in brackets, Note.
struct Reading {
    /// The figure measured ("93.4%", "212") or, for a kind without one, what the check found
    /// ("exit 3", "fired", "waiting"). Never empty.
    std::string Value;
    /// The comparison and the limit ("> 80%"); empty for a kind without a limit.
    std::string Limit;
    /// Where the figure came from or what the schedule is, when that helps to read it ("cgroup
    /// /kubepods/...", "every 1m0s"); empty otherwise.
    std::string Note;

    bool operator==(const Reading&) const = default;
};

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

    /// Returns a descriptor on which the trigger learns of its event as it happens (the end of a
    /// process, a memory event, a pressure threshold), for the watch loop to wait on beside its
    /// timer; nothing, by default, for a trigger asked at the checks only. Asked once the trigger
    /// is prepared. The trigger owns the descriptor and keeps it open while it lives; the loop
    /// stops waiting on it before the trigger goes.
    [[nodiscard]] virtual std::optional<int> EventDescriptor() const { return std::nullopt; }

    /// Called when the descriptor of EventDescriptor is ready, before the loop asks IsTriggered
    /// of this trigger alone, at once, as a check of its own (the others keep to the check
    /// period): the trigger takes what the descriptor holds (reads a counter, say) so that
    /// IsTriggered can tell what happened. By default there is nothing to take.
    virtual void TakeEvent() {}

    /// Returns what the last IsTriggered found, or nothing when it could not read its figure (or
    /// was never asked). Every IsTriggered replaces it, so a failed check never shows an older
    /// figure. By default a kind reports nothing.
    [[nodiscard]] virtual std::optional<Reading> LastReading() const { return std::nullopt; }
};

}  // namespace trevlin::watcher::triggers
