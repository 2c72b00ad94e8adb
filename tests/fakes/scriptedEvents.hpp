// A scripted event source for engine tests: hands out a fixed list of ticks, signals and ready
// descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "platform/events.hpp"

namespace trevlin::fakes {

/// Plays back its script in order ("tick, tick, terminated"). Asking past the end fails the
/// current test and returns an error, so a loop that should have stopped cannot spin forever.
class ScriptedEvents final : public platform::EventSource {
public:
    /// Queues one tick.
    ScriptedEvents& Tick(int count = 1);
    /// Queues one signal that ends the watch, with its description ("interrupt").
    ScriptedEvents& Signal(std::string description);
    /// Queues the child-exit signal.
    ScriptedEvents& ChildExited();
    /// Queues a ready descriptor of token. When its turn comes and token is not watched, it is
    /// dropped, as the real source drops the events of a descriptor unwatched meanwhile.
    ScriptedEvents& Ready(std::uint64_t token);

    util::Result<void> Start(std::chrono::seconds period) override;
    util::Result<platform::Event> Next() override;
    void Stop() override;
    /// Hands out PendingStopRequests (and clears it); when any, a "terminated" stop goes to the
    /// front of the script, as the real source keeps the first taken request for Next.
    int TakeStopRequests() override;
    /// True once TakeStopRequests has taken a request whose stop Next has not handed out yet.
    /// PendingStopRequests stand for requests that arrive while a program runs: only a run
    /// takes them, so StopPending leaves them alone.
    bool StopPending() override;
    /// Records the descriptor in Watched; fails for a token watched already, as the real source.
    util::Result<void> Watch(int descriptor, std::uint64_t token) override;
    void Unwatch(std::uint64_t token) override;

    /// The descriptors watched now, by token.
    std::map<std::uint64_t, int> Watched;

    /// Adds the time to Waited and returns true, unless a stop is pending or PendingStopRequests
    /// arrive during the wait (taken then, as the real source takes them).
    bool WaitUnlessStopped(std::chrono::milliseconds wait) override;

    /// The time WaitUnlessStopped was asked to wait in all.
    std::chrono::milliseconds Waited{0};
    /// Stop requests that arrive while a program runs.
    int PendingStopRequests = 0;

    /// The period passed to the last Start, and how often Start and Stop were called.
    std::chrono::seconds Period{0};
    int Starts = 0;
    int Stops = 0;
    /// Events handed out so far.
    int Delivered = 0;

private:
    std::deque<platform::Event> script;
    bool stopTaken = false;
};

}  // namespace trevlin::fakes
