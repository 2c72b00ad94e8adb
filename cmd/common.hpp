// Trigger expressions: turning texts such as cpu>80 or time=60 into triggers bound to the watched
// process, and the builders of the kinds that take an operator and a value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/context.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/trigger.hpp"

namespace trevlin::cmd {

using TriggerResult = util::Result<std::unique_ptr<watcher::Trigger>>;

/// The web address named when a cron expression is rejected.
constexpr std::string_view CronReferenceURL = "https://en.wikipedia.org/wiki/Cron";

/// Turns each expression, in order, into a trigger bound to process, trying the operators ">",
/// "<" and "=" in that order. A time trigger shorter than the check period lowers the period
/// (Options.CheckPeriod) and logs a warning. Fails with "trigger '<expression>' can't be parsed"
/// for the first expression no kind accepts; no trigger is returned then. An empty list gives an
/// empty list. The triggers keep references to process and to the platform facilities, which
/// must outlive them.
[[nodiscard]] util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> parseTriggers(
    Platform& platform, const std::vector<std::string>& expressions,
    const processlocator::VarnProcess& process);

/// Splits expression at the first op into a name (matched after lower-casing) and a value (kept
/// as written), and builds the kind the name selects. Returns null when op does not occur, the
/// name is no kind, or the kind's builder refuses the value (the cron builder's refusal is
/// logged at error level, the others' are not).
[[nodiscard]] std::unique_ptr<watcher::Trigger> checkOperator(
    Platform& platform, std::string_view op, std::string_view expression,
    const processlocator::VarnProcess& process);

/// Reads a trigger value: an optional sign and decimal digits only, within the signed 64-bit
/// range. Fails with `parsing "<value>": invalid syntax` or `... value out of range`.
[[nodiscard]] util::Result<std::int64_t> parseTriggerInteger(std::string_view value);

// The builders share one shape: the operator, the value text and the watched process. Each
// returns the trigger or the reason the value is refused. Used by parseTriggers and by the
// interactive command with values it has asked for.

/// time: an interval of value seconds, starting now; the operator is ignored. Refuses values
/// below 1, since the watch cannot check more often than once a second.
[[nodiscard]] TriggerResult buildTimeTrigger(Platform& platform, std::string_view op,
                                             std::string_view value,
                                             const processlocator::VarnProcess& process);
/// cron: refuses an expression the cron trigger finds invalid, with "Cron expression <value> is
/// invalid. Must follow <reference> specification".
[[nodiscard]] TriggerResult buildCronTrigger(Platform& platform, std::string_view op,
                                             std::string_view value,
                                             const processlocator::VarnProcess& process);
/// cpu: percentage of one processor; refuses negative values.
[[nodiscard]] TriggerResult buildCPUTrigger(Platform& platform, std::string_view op,
                                            std::string_view value,
                                            const processlocator::VarnProcess& process);
/// thread: a thread count; refuses negative counts and counts above the signed 32-bit range.
[[nodiscard]] TriggerResult buildThreadsTrigger(Platform& platform, std::string_view op,
                                                std::string_view value,
                                                const processlocator::VarnProcess& process);
/// heap: percentage of the maximum Java heap; refuses values below 0 and above 100.
[[nodiscard]] TriggerResult buildHeapTrigger(Platform& platform, std::string_view op,
                                             std::string_view value,
                                             const processlocator::VarnProcess& process);
/// conns: a count of TCP and UDP endpoints; refuses negative counts.
[[nodiscard]] TriggerResult buildConnectionsTrigger(Platform& platform, std::string_view op,
                                                    std::string_view value,
                                                    const processlocator::VarnProcess& process);

}  // namespace trevlin::cmd
