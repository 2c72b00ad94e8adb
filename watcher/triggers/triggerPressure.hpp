// The pressure trigger: pressure>N or pressure<N, N the percent of the last 10 s in which some of
// the runtime's tasks stalled waiting for memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the share of the last 10 s in which some of the runtime's tasks waited for memory
/// (ProcessFacts::PressureOf: its v2 group's, else the machine's) is strictly above (">") or below
/// ("<") the percentage. Between the checks the kernel wakes it when the stall passes the
/// percentage of a window, where it allows.
class PressureTrigger final : public Trigger {
public:
    /// op is Above or Below (the builder refuses Equal). The facility must outlive the trigger.
    PressureTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                    platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "pressure>20".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When memory stalls of PID 4242 are > 20% of the last 10 s".
    [[nodiscard]] std::string ToString() const override;
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }
    /// For ">" only (a share falling below is no event): sets a stall trigger on the pressure
    /// file; where the kernel refuses it, says why at debug level.
    [[nodiscard]] util::Result<void> Prepare(const WatchContext& context) override;
    /// The stall trigger's descriptor, when there is one.
    [[nodiscard]] std::optional<int> EventDescriptor() const override;

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    platform::ProcessFacts& facts;
    std::optional<Reading> last;
    std::unique_ptr<platform::Notice> stalls;
    bool sourceSaid = false;
};

}  // namespace trevlin::watcher::triggers
