// The scripted event source.
#include "tests/fakes/scriptedEvents.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace trevlin::fakes {

ScriptedEvents& ScriptedEvents::Tick(int count) {
    // A count of zero or less queues nothing.
    for (int i = 0; i < count; ++i) {
        script.push_back({platform::EventKind::Tick, {}});
    }
    return *this;
}

ScriptedEvents& ScriptedEvents::Signal(std::string description) {
    script.push_back({platform::EventKind::Stop, std::move(description)});
    return *this;
}

ScriptedEvents& ScriptedEvents::ChildExited() {
    script.push_back({platform::EventKind::ChildExited, "child exited"});
    return *this;
}

ScriptedEvents& ScriptedEvents::Ready(std::uint64_t token) {
    script.push_back({platform::EventKind::Ready, {}, token});
    return *this;
}

util::Result<void> ScriptedEvents::Watch(int descriptor, std::uint64_t token) {
    // When the token is taken, emplace leaves the earlier descriptor in place.
    if (!Watched.emplace(token, descriptor).second) {
        return util::Fail("token in use");
    }
    return {};
}

void ScriptedEvents::Unwatch(std::uint64_t token) { Watched.erase(token); }

util::Result<void> ScriptedEvents::Start(std::chrono::seconds period) {
    Period = period;
    ++Starts;
    return {};
}

util::Result<platform::Event> ScriptedEvents::Next() {
    if (script.empty()) {
        // ADD_FAILURE marks the test failed but does not leave the function, so the error returned
        // below is what ends the caller's loop.
        ADD_FAILURE() << "the loop asked for an event after the end of the script";
        return util::Fail("script exhausted");
    }
    platform::Event event = std::move(script.front());
    script.pop_front();
    // Watched is consulted at hand-out, not when Ready queued the event, so a script may name a
    // token before it is watched. Dropped events do not count in Delivered, and if nothing else is
    // left the nested call reports exhaustion.
    if (event.Kind == platform::EventKind::Ready && !Watched.contains(event.Token)) {
        return Next();
    }
    ++Delivered;
    if (event.Kind == platform::EventKind::Stop) {
        stopTaken = false;
    }
    return event;
}

void ScriptedEvents::Stop() { ++Stops; }

int ScriptedEvents::TakeStopRequests() {
    const int taken = std::exchange(PendingStopRequests, 0);
    // Several requests make one event: with 3 pending, this queues a single stop and returns 3.
    if (taken > 0) {
        script.push_front({platform::EventKind::Stop, "terminated"});
        stopTaken = true;
    }
    return taken;
}

bool ScriptedEvents::StopPending() { return stopTaken; }

bool ScriptedEvents::WaitUnlessStopped(std::chrono::milliseconds wait) {
    // The order matters: with a stop already taken, PendingStopRequests stay untouched and no
    // second stop is queued.
    if (stopTaken || TakeStopRequests() > 0) {
        return false;
    }
    Waited += wait;
    return true;
}

}  // namespace trevlin::fakes
