// A meeting point for fake commands that run side by side: each waits until a given number of
// them run at the same moment, which shows how many a caller lets run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/commandRunner.hpp"

namespace trevlin::fakes {

/// Holds every query until `target` queries have been running at the same moment, then lets all
/// pass. Records the most that ran at once. The wait has a generous bound, so a runner that never
/// reaches the target ends the test with a too small peak instead of hanging it.
class Gate {
public:
    explicit Gate(std::size_t wanted) : target(wanted) {}

    /// Waits at the gate, then returns a successful outcome with output.
    platform::RunOutcome Pass(std::string output) {
        std::unique_lock lock(mutex);
        ++active;
        peak = std::max(peak, active);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return peak >= target; });
        --active;
        return platform::RunOutcome{std::move(output), std::nullopt};
    }

    /// The most that ran at once so far.
    std::size_t Peak() {
        std::lock_guard lock(mutex);
        return peak;
    }

private:
    std::size_t target;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
    std::size_t peak = 0;
};

}  // namespace trevlin::fakes
