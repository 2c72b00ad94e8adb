// The memory trigger: mem>N or mem<N, N in percent of the memory the runtime may use before the
// kernel's out-of-memory killer takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/processFacts.hpp"
#include "watcher/triggers/comparison.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Returns Used over Limit in percent.
[[nodiscard]] double MemoryPercent(const platform::LimitedMemory& memory);

/// Returns where the figures come from, for the debug line: "cgroup v1 /a/b, limit of /a" or
/// "VmRSS over the machine's total" when no cgroup limits the process.
[[nodiscard]] std::string MemorySource(const platform::LimitedMemory& memory);

/// Fires when the runtime's memory is strictly above (">") or below ("<") the limit, in percent
/// of what it may use (ProcessFacts::MemoryAgainstLimit: its memory cgroup's working set over the
/// smallest limit up to the root, or its resident memory over the machine's). Needs no more right
/// than reading the process's proc files and the cgroup files.
class MemoryTrigger final : public Trigger {
public:
    /// op is Above or Below (the builder refuses Equal). The facility must outlive the trigger.
    MemoryTrigger(std::int32_t pid, std::int64_t percentage, Comparison op,
                  platform::ProcessFacts& processFacts);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "mem>90".
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When memory for PID 4242 is > 90% of its limit".
    [[nodiscard]] std::string ToString() const override;
    /// Returns the figure of the last check and the limit.
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::int64_t Percentage;
    Comparison Operator;
    std::int32_t Pid;

private:
    platform::ProcessFacts& facts;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
