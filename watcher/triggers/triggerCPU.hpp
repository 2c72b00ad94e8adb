// The CPU trigger: cpu>N or cpu<N, N in percent of one processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the CPU use of the watched process since the previous check is above (">") or
/// below ("<") the limit, strictly. Equal never fires and logs so at every check.
/// Each reading is 100 x (CPU time used) / (monotonic time passed) over the interval since the
/// previous successful reading, so a process keeping two processors busy reads about 200.
class CPUTrigger final : public Trigger {
public:
    /// Takes the first reading at once, so the first check already measures the time since the
    /// trigger was built. When that reading fails the first check takes it instead and does not
    /// compare. The facilities must outlive the trigger.
    CPUTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
               platform::ProcessFacts& processFacts, platform::Clock& monotonicClock);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "cpu>80".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When CPU usage for PID 4242 is > 80%".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the share of the last check ("93.4%") and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    struct reading {
        std::chrono::nanoseconds cpu;
        std::chrono::steady_clock::time_point wall;
    };
    [[nodiscard]] util::Result<reading> read();

    platform::ProcessFacts& facts;
    platform::Clock& clock;
    /// The previous successful reading, the baseline of the next one.
    std::optional<reading> process;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
