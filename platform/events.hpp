// What the watch loop waits on: a periodic tick and the signals delivered to the process.
#pragma once

#include <chrono>
#include <string>

#include "platform/commandRunner.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// What the loop woke up for: the period has passed, a signal asks the watch to end, or a child
/// process has ended (which only wakes the loop).
enum class EventKind { Tick, Stop, ChildExited };

/// One thing the loop woke up for.
struct Event {
    EventKind Kind = EventKind::Tick;
    /// For a signal, its conventional lower-case description ("interrupt", "terminated",
    /// "child exited"), for the log; empty for a tick.
    std::string Description;
};

/// A periodic timer and a signal subscription read by one loop. Between Start and Stop the
/// subscribed signals no longer take their usual effect: they wait for Next instead.
///
/// Ticks: the first comes one full period after Start; ticks that fall due while nobody waits are
/// merged into one pending tick. Signals: the ones that end a watch (hangup, interrupt, quit,
/// terminated, the two user-defined signals, and the others whose default would end the process)
/// come as Stop, the child-exit signal as ChildExited; each signal is held at most once until
/// taken, further arrivals of the same signal are merged. Signals that
/// must never end a watch (window size change, urgent data, continue, broken pipe) are swallowed.
///
/// As a source of stop requests (for a program the watch runs), it counts the signals that end a
/// watch as they arrive; the first one so taken is still handed out by the next Next.
class EventSource : public StopRequests {
public:
    virtual ~EventSource() = default;

    /// Starts the timer with the given period (at least one second) and the signal subscription.
    /// Fails, with the reason, when either cannot be set up; nothing stays subscribed then.
    [[nodiscard]] virtual util::Result<void> Start(std::chrono::seconds period) = 0;

    /// Blocks until a tick or a signal is available and returns it; when both are, the signal
    /// comes first. Fails only when waiting itself fails.
    [[nodiscard]] virtual util::Result<Event> Next() = 0;

    /// Stops the timer and ends the subscription. Signals that arrived but were not taken are
    /// discarded: the watch they were meant for is over. The signals that end a watch are ignored
    /// from then on, for the rest of the process: a watch ends once, and a late one must not cut
    /// short its way out. The others get their usual effect back. Safe to call twice.
    virtual void Stop() = 0;

    /// Takes the signals that end a watch which arrived since the last call, without waiting, and
    /// returns how many; child-exit and swallowed signals are dropped. The first one taken this
    /// way is kept for Next, ahead of everything else. Returns 0 when not started.
    [[nodiscard]] int TakeStopRequests() override = 0;

    /// Waits for the time given, or less when a signal that ends a watch arrives first (it stays
    /// pending for Next, as StopPending finds it). Returns true when the whole time passed, false
    /// when a stop cut it short or was already pending. Ticks that fall due meanwhile stay
    /// pending. Without Start it only waits.
    [[nodiscard]] virtual bool WaitUnlessStopped(std::chrono::milliseconds wait) = 0;

    /// Returns whether a signal that ends a watch has arrived and Next has not handed it out yet
    /// (taking those that arrived as TakeStopRequests does, so none is lost); never blocks. The
    /// loop asks it before it starts the action: no action starts after a stop was asked for.
    /// False when not started.
    [[nodiscard]] virtual bool StopPending() = 0;
};

}  // namespace trevlin::platform
