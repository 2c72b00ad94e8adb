// What the watch loop waits on: a periodic tick, the signals delivered to the process and the
// descriptors its parts ask it to watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/commandRunner.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// What the loop woke up for: the period has passed, a signal asks the watch to end, a child
/// process has ended (which only wakes the loop), or a watched descriptor is ready.
enum class EventKind { Tick, Stop, ChildExited, Ready };

/// One thing the loop woke up for.
struct Event {
    EventKind Kind = EventKind::Tick;
    /// For a signal, its conventional lower-case description ("interrupt", "terminated",
    /// "child exited"), for the log; empty for a tick and a ready descriptor.
    std::string Description;
    /// For Ready, the token the descriptor was watched with: whom the event is for.
    std::uint64_t Token = 0;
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
/// Descriptors: a part of the watch (a trigger, the follow step) may have the loop wait on a
/// descriptor of its own (a process descriptor, an event counter, a pressure trigger) with Watch.
/// Each time the descriptor's object signals something new (it becomes readable, or has urgent
/// data, an error or a hang-up) one Ready event with its token is handed out; a descriptor that
/// merely stays ready is not reported again, so its owner reads what it needs and need not drain
/// it. Several ready descriptors come as several events, one per token, in no fixed order.
///
/// Order: a signal comes first, then a ready descriptor, then a tick. So a stop is never held up,
/// and an event is said at once rather than after the next check.
///
/// As a source of stop requests (for a program the watch runs), it counts the signals that end a
/// watch as they arrive; the first one so taken is still handed out by the next Next.
class EventSource : public StopRequests {
public:
    virtual ~EventSource() = default;

    /// Starts the timer with the given period (at least one second) and the signal subscription.
    /// Fails, with the reason, when either cannot be set up; nothing stays subscribed then.
    [[nodiscard]] virtual util::Result<void> Start(std::chrono::seconds period) = 0;

    /// Blocks until a tick, a signal or a ready descriptor is available and returns it, in the
    /// order above. Fails only when waiting itself fails.
    [[nodiscard]] virtual util::Result<Event> Next() = 0;

    /// Has Next wait on descriptor as well, its events carrying token. Allowed before Start and
    /// while started; the watch stays in place across Stop and Start until Unwatch. The caller
    /// keeps descriptor open, and owns it, until it has called Unwatch. Fails, with the reason,
    /// when token is watched already or the descriptor cannot be waited on (a regular file, a
    /// closed descriptor).
    [[nodiscard]] virtual util::Result<void> Watch(int descriptor, std::uint64_t token) = 0;

    /// Stops waiting on the descriptor of token and drops its events not yet handed out. Does
    /// nothing for a token that is not watched.
    virtual void Unwatch(std::uint64_t token) = 0;

    /// Stops the timer and ends the subscription. Signals and ready descriptors that arrived but
    /// were not taken are discarded: the watch they were meant for is over. The signals that end a
    /// watch are ignored from then on, for the rest of the process: a watch ends once, and a late
    /// one must not cut short its way out. The others get their usual effect back. Safe to call
    /// twice.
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
