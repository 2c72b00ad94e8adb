// The trigger kinds, in the one table that the trigger expressions of `watch` and the menu of
// `interactive` both read, their builders, and the parsing of expressions such as cpu>80 or
// time=60 into triggers bound to the watched process.
#pragma once

#include <chrono>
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

/// What a trigger takes from the command's options rather than from its expression: the script
/// trigger's work directory and time limit.
struct TriggerSettings {
    std::string WorkDir = ".";
    std::chrono::seconds TimeLimit{0};  ///< zero means no limit
};

/// A trigger builder: the operator, the value text, the settings and the watched process. It
/// returns the trigger or the reason the value is refused.
using TriggerBuilder = TriggerResult (*)(Platform&, const TriggerSettings&, std::string_view op,
                                         std::string_view value,
                                         const processlocator::VarnProcess&);

/// One kind of trigger, as both the trigger expressions and the interactive menu know it.
struct TriggerKind {
    std::string_view Name;               ///< in expressions, lower case ("cpu")
    std::string_view MenuLabel;          ///< in the interactive menu; empty: not offered there
    std::vector<std::string> Operators;  ///< offered in the interactive menu
    TriggerBuilder Build;
};

/// Returns every kind, in the order of the interactive menu (a kind not offered there last).
[[nodiscard]] const std::vector<TriggerKind>& TriggerKinds();

/// Turns each expression, in order, into a trigger bound to process, trying the operators ">",
/// "<" and "=" in that order, and fits checkPeriod to each (watcher::FitCheckPeriod, which logs
/// the change). Fails with "trigger '<expression>' can't be parsed" for the first expression no
/// kind accepts; no trigger is returned then. An empty list gives an empty list. The triggers
/// keep references to process and to the platform facilities, which must outlive them.
[[nodiscard]] util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> parseTriggers(
    Platform& platform, const TriggerSettings& settings,
    const std::vector<std::string>& expressions, const processlocator::VarnProcess& process,
    std::int64_t& checkPeriod);

/// Splits expression at the first op into a name (matched after lower-casing) and a value (kept
/// as written), and builds the kind the name selects. Returns null when op does not occur, the
/// name is no kind, or the kind's builder refuses the value (the cron builder's refusal is
/// logged at error level, the others' are not).
[[nodiscard]] std::unique_ptr<watcher::Trigger> checkOperator(
    Platform& platform, const TriggerSettings& settings, std::string_view op,
    std::string_view expression, const processlocator::VarnProcess& process);

/// Reads a trigger value: an optional sign and decimal digits only, within the signed 64-bit
/// range. Fails with `parsing "<value>": invalid syntax` or `... value out of range`.
[[nodiscard]] util::Result<std::int64_t> parseTriggerInteger(std::string_view value);

// The builders of the kinds, of the shape TriggerBuilder, as TriggerKinds lists them. Used by
// parseTriggers and by the interactive command with values it has asked for.

/// time: an interval of value seconds, starting now; the operator is ignored. Refuses values
/// below 1, since the watch cannot check more often than once a second.
[[nodiscard]] TriggerResult buildTimeTrigger(Platform& platform, const TriggerSettings& settings,
                                             std::string_view op, std::string_view value,
                                             const processlocator::VarnProcess& process);
/// cron: refuses an expression the cron trigger finds invalid, with "Cron expression <value> is
/// invalid. Must follow <reference> specification".
[[nodiscard]] TriggerResult buildCronTrigger(Platform& platform, const TriggerSettings& settings,
                                             std::string_view op, std::string_view value,
                                             const processlocator::VarnProcess& process);
/// cpu: percentage of one processor; refuses negative values.
[[nodiscard]] TriggerResult buildCPUTrigger(Platform& platform, const TriggerSettings& settings,
                                            std::string_view op, std::string_view value,
                                            const processlocator::VarnProcess& process);
/// thread: a thread count; refuses negative counts and counts above the signed 32-bit range.
[[nodiscard]] TriggerResult buildThreadsTrigger(Platform& platform, const TriggerSettings& settings,
                                                std::string_view op, std::string_view value,
                                                const processlocator::VarnProcess& process);
/// heap: percentage of the maximum Java heap; refuses values below 0 and above 100.
[[nodiscard]] TriggerResult buildHeapTrigger(Platform& platform, const TriggerSettings& settings,
                                             std::string_view op, std::string_view value,
                                             const processlocator::VarnProcess& process);
/// script: the command line of value, run at every check from the settings' work directory and
/// within their time limit; the operator is ignored. Refuses nothing.
[[nodiscard]] TriggerResult buildScriptTrigger(Platform& platform, const TriggerSettings& settings,
                                               std::string_view op, std::string_view value,
                                               const processlocator::VarnProcess& process);
/// conns: a count of TCP and UDP endpoints; refuses negative counts.
[[nodiscard]] TriggerResult buildConnectionsTrigger(Platform& platform,
                                                    const TriggerSettings& settings,
                                                    std::string_view op, std::string_view value,
                                                    const processlocator::VarnProcess& process);

/// gc: percentage of wall time in collector pauses between checks; refuses values outside 0 to 100
/// and the operator "=".
[[nodiscard]] TriggerResult buildGCTrigger(Platform& platform, const TriggerSettings& settings,
                                           std::string_view op, std::string_view value,
                                           const processlocator::VarnProcess& process);
/// metaspace: MiB of metaspace in use; refuses negative values and the operator "=".
[[nodiscard]] TriggerResult buildMetaspaceTrigger(Platform& platform,
                                                  const TriggerSettings& settings,
                                                  std::string_view op, std::string_view value,
                                                  const processlocator::VarnProcess& process);
/// mem: percentage of the memory limit (cgroup, else the machine's); refuses values outside 0 to
/// 100 and the operator "=".
[[nodiscard]] TriggerResult buildMemoryTrigger(Platform& platform, const TriggerSettings& settings,
                                               std::string_view op, std::string_view value,
                                               const processlocator::VarnProcess& process);
/// fds: a count of open file descriptors; refuses negative counts and the operator "=".
[[nodiscard]] TriggerResult buildDescriptorsTrigger(Platform& platform,
                                                    const TriggerSettings& settings,
                                                    std::string_view op, std::string_view value,
                                                    const processlocator::VarnProcess& process);

}  // namespace trevlin::cmd
