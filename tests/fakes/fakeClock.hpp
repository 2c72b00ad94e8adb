// A clock that tests set by hand.
#pragma once

#include <chrono>

#include "platform/clock.hpp"

namespace trevlin::fakes {

/// Answers the time it was last set to. Advance moves the wall clock and the monotonic clock
/// together; Set moves only the wall clock (as a system clock change would).
class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = {}) : now(start) {}

    std::chrono::system_clock::time_point Now() override { return now; }
    std::chrono::steady_clock::time_point Monotonic() override { return monotonic; }

    void Set(std::chrono::system_clock::time_point to) { now = to; }
    void Advance(std::chrono::nanoseconds by) {
        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    }

private:
    std::chrono::system_clock::time_point now;
    std::chrono::steady_clock::time_point monotonic{};
};

}  // namespace trevlin::fakes
