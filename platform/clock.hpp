// The clock the engine reads time through, so tests can set it.
#pragma once

#include <chrono>

namespace trevlin::platform {

class Clock {
public:
    virtual ~Clock() = default;
    /// Returns the wall-clock time.
    [[nodiscard]] virtual std::chrono::system_clock::time_point Now() = 0;
    /// Returns a monotonic time for measuring intervals.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};

/// The real clock.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point Now() override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point Monotonic() override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace trevlin::platform
