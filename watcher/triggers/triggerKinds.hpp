// The trigger kinds, in the one table that trigger expressions, the interactive menu and the
// building of a watch all read. A new kind is one row here, its own trigger file, its test and
// its documentation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/triggers/trigger.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::platform {
class Clock;
class CommandRunner;
class Files;
class ProcessFacts;
}  // namespace trevlin::platform

namespace trevlin::watcher::triggers {

using TriggerResult = util::Result<std::unique_ptr<Trigger>>;

/// The web address named when a cron expression is refused.
constexpr std::string_view CronReferenceURL = "https://en.wikipedia.org/wiki/Cron";

/// The platform facilities triggers are built with. All outlive the triggers.
struct TriggerFacilities {
    platform::ProcessFacts& Processes;
    platform::CommandRunner& Runner;
    platform::Clock& Clock;
    platform::Files& Files;
};

/// What a trigger is bound to when a watch is built: the watched process, the settings of the
/// request that triggers take, and the facilities. Each kind's builder takes from it only what
/// the kind needs.
struct TriggerBinding {
    /// Owned by the caller; outlives the triggers.
    const processlocator::VarnProcess& Process;
    /// The work directory of the watch (script triggers run with it in place of "<WORKDIR>").
    std::string WorkDir{};
    /// The longest a script trigger's run may take; zero means no limit.
    std::chrono::seconds TimeLimit{0};
    TriggerFacilities& Facilities;
};

/// One kind of trigger.
struct TriggerKind {
    /// In expressions, lower case ("cpu").
    std::string_view Name{};
    /// In the interactive menu; empty: not offered there.
    std::string_view MenuLabel{};
    /// Offered in the interactive menu, in this order.
    std::vector<std::string> Operators{};
    /// Whether the value is a whole number (TriggerSpec::Number); otherwise a text (Text).
    bool Numeric = true;
    /// Whether the kind compares a measured value with ">" or "<"; the operator of the others
    /// plays no part. A comparing kind cannot start a watch with "=".
    bool Compares = true;
    /// Whether the kind can only measure a runtime of the user this tool runs as, unless this
    /// tool runs as the superuser. A watch of another user's runtime with such a trigger does not
    /// start.
    bool NeedsOwner = false;
    /// Checks the value of spec (its Number or Text); fails with the reason it is refused, as a
    /// user reads it ("a heap percentage is at most 100"). Null: every value is taken.
    util::Result<void> (*CheckValue)(const TriggerSpec& spec) = nullptr;
    /// Builds the trigger of spec, whose value CheckValue has taken.
    TriggerResult (*Build)(const TriggerSpec& spec, const TriggerBinding& binding) = nullptr;
};

/// Returns every kind, in the order of the interactive menu (the kinds not offered there last).
[[nodiscard]] const std::vector<TriggerKind>& TriggerKinds();

/// Returns the kind named name (lower case), or null.
[[nodiscard]] const TriggerKind* FindTriggerKind(std::string_view name);

/// Returns the names of the kinds that compare a measured value, in the table's order, as a
/// sentence lists them ("heap, cpu or fds").
[[nodiscard]] std::string ComparingKindNames();

/// Returns the names of the kinds, in table order, separated by ", ".
[[nodiscard]] std::string TriggerKindNames();

/// Returns the beginnings of the expressions of every kind, in table order: the name and ">",
/// then "<", for a kind that compares; the name and "=" for the others ("cpu>", "cpu<", "time=").
[[nodiscard]] std::vector<std::string> TriggerExpressionHeads();

/// Returns the text of `trevlin help triggers`: a line of introduction, then one line per kind
/// that starts with two spaces and the kind's expression heads separated by spaces, followed by
/// two spaces and its menu label when it has one. Completion scripts read the heads from it.
[[nodiscard]] std::string TriggerKindsText();

/// Makes the spec of a trigger of kind with the operator op (">", "<" or "=") and the value text
/// as written: reads a number for a numeric kind and checks the value. Fails with the reason:
/// the integer parser's message, or the kind's refusal.
[[nodiscard]] util::Result<TriggerSpec> MakeTriggerSpec(const TriggerKind& kind,
                                                        std::string_view op,
                                                        std::string_view value);

/// Builds the trigger of spec bound to binding. Fails when spec names no kind or the kind's
/// builder refuses it.
[[nodiscard]] TriggerResult BuildTrigger(const TriggerSpec& spec, const TriggerBinding& binding);

/// Returns why a trigger of spec can never work in a watch of binding's process, or nothing when
/// it can: a comparing kind written with "=", or a kind that needs the runtime's own user when
/// this tool runs neither as that user nor as the superuser.
[[nodiscard]] util::Result<void> CheckTriggerCanWork(const TriggerSpec& spec,
                                                     const TriggerBinding& binding);

}  // namespace trevlin::watcher::triggers
