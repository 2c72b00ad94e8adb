// Trigger expressions and the trigger builders.
#include "cmd/common.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "cmd/integerOption.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/comparison.hpp"
#include "watcher/triggerCPU.hpp"
#include "watcher/triggerConnections.hpp"
#include "watcher/triggerCron.hpp"
#include "watcher/triggerHeap.hpp"
#include "watcher/triggerInterval.hpp"
#include "watcher/triggerScript.hpp"
#include "watcher/triggerThreads.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::cmd {
namespace {

using processlocator::VarnProcess;

// A measured value is never negative, so a negative threshold would hold always or never.
util::Result<std::int64_t> parseMeasure(std::string_view value, std::string_view what) {
    // Text that is no integer keeps parseTriggerInteger's own message, while a readable negative
    // number is refused here: "-5" for a cpu trigger gives "cpu percentage -5 is negative". Zero
    // passes.
    auto number = parseTriggerInteger(value);
    if (number && *number < 0) {
        return util::Fail(fmt::format("{} {} is negative", what, *number));
    }
    return number;
}

// The expression language knows ">", "<" and "="; any other text is no operator.
util::Result<watcher::Comparison> parseComparison(std::string_view op) {
    if (const auto comparison = watcher::ParseComparison(op)) {
        return *comparison;
    }
    return util::Fail(fmt::format("operator {} is unknown", op));
}

}  // namespace

// The whole text must be the number. Nothing is trimmed and std::from_chars does not skip leading
// whitespace, so " 80" is refused just like "80 ". Error messages quote value as it was given,
// including a plus sign that was stripped for parsing.
util::Result<std::int64_t> parseTriggerInteger(std::string_view value) {
    std::string_view digits = value;
    // Once the plus is removed, a following minus has to be refused by hand: "+-5" would otherwise
    // reach from_chars as "-5" and be accepted as a number.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);  // from_chars takes "-" but not "+"
        if (digits.starts_with('-')) {
            return util::Fail(fmt::format("parsing \"{}\": invalid syntax", value));
        }
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Range is tested before syntax because from_chars reports overflow even when other characters
    // follow the digits. "99999999999999999999x" is therefore called out of range, not invalid
    // syntax.
    if (error == std::errc::result_out_of_range) {
        return util::Fail(fmt::format("parsing \"{}\": value out of range", value));
    }
    // The comparison with the end of the text catches trailing characters: for "80%" from_chars
    // succeeds with 80 and stops at the percent sign, which alone would look like a valid number.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return util::Fail(fmt::format("parsing \"{}\": invalid syntax", value));
    }
    return number;
}

TriggerResult buildTimeTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                               std::string_view /*op*/, std::string_view value,
                               const VarnProcess& /*process*/) {
    // As the operator is never looked at, time>60 and time<60 build the same interval as time=60.
    auto seconds = parseTriggerInteger(value);
    if (!seconds) {
        return tl::unexpected(seconds.error());
    }
    if (*seconds < 1) {
        return util::Fail(fmt::format("time value {} is below 1 second", *seconds));
    }
    // Both limits are inclusive: 1 and MaxTimeSeconds themselves are accepted.
    if (*seconds > MaxTimeSeconds) {
        return util::Fail(
            fmt::format("time value {} is above {} seconds", *seconds, MaxTimeSeconds));
    }
    return std::make_unique<watcher::IntervalTrigger>(platform.Clock,
                                                      std::chrono::seconds(*seconds));
}

TriggerResult buildCronTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                               std::string_view /*op*/, std::string_view value,
                               const VarnProcess& /*process*/) {
    // The trigger judges the expression itself, so it is built first and asked afterwards; an
    // invalid one is destroyed when the refusal is returned.
    auto trigger = std::make_unique<watcher::CronTrigger>(platform.Clock, std::string(value));
    if (!trigger->IsExpressionValid()) {
        return util::Fail(fmt::format("Cron expression {} is invalid. Must follow {} specification",
                                      value, CronReferenceURL));
    }
    return trigger;
}

TriggerResult buildCPUTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                              std::string_view op, std::string_view value,
                              const VarnProcess& process) {
    // Unlike the heap percentage this one has no upper limit, because it is measured against one
    // processor: a process busy on several can pass 100, so cpu>250 is a meaningful threshold.
    auto percentage = parseMeasure(value, "cpu percentage");
    if (!percentage) {
        return tl::unexpected(percentage.error());
    }
    // The value is checked before the operator, so when both are wrong the error names the value.
    const auto comparison = parseComparison(op);
    if (!comparison) {
        return tl::unexpected(comparison.error());
    }
    return std::make_unique<watcher::CPUTrigger>(process.Pid, *percentage, *comparison,
                                                 platform.Processes, platform.Clock);
}

TriggerResult buildThreadsTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                                  std::string_view op, std::string_view value,
                                  const VarnProcess& process) {
    auto count = parseMeasure(value, "thread count");
    if (!count) {
        return tl::unexpected(count.error());
    }
    // This must come before the cast to 32 bits below. 2147483647 passes, while 2147483648 would
    // wrap to a negative threshold if it were cast unchecked.
    if (*count > std::numeric_limits<std::int32_t>::max()) {
        return util::Fail(fmt::format("thread count {} is out of range", *count));
    }
    const auto comparison = parseComparison(op);
    if (!comparison) {
        return tl::unexpected(comparison.error());
    }
    return std::make_unique<watcher::ThreadsTrigger>(process.Pid, static_cast<std::int32_t>(*count),
                                                     *comparison, platform.Processes);
}

TriggerResult buildHeapTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                               std::string_view op, std::string_view value,
                               const VarnProcess& process) {
    auto percentage = parseMeasure(value, "heap percentage");
    if (!percentage) {
        return tl::unexpected(percentage.error());
    }
    // The heap in use can never pass its maximum: a higher threshold could never be crossed.
    if (*percentage > 100) {
        return util::Fail(fmt::format("heap percentage {} is above 100", *percentage));
    }
    const auto comparison = parseComparison(op);
    if (!comparison) {
        return tl::unexpected(comparison.error());
    }
    return std::make_unique<watcher::HeapTrigger>(process.Pid, *percentage, *comparison, process,
                                                  platform.Processes, platform.Runner,
                                                  platform.Files);
}

TriggerResult buildConnectionsTrigger(Platform& platform, const TriggerSettings& /*settings*/,
                                      std::string_view op, std::string_view value,
                                      const VarnProcess& process) {
    // The count stays 64 bits wide all the way into the trigger, so it needs no range check like
    // that of the thread count.
    auto count = parseMeasure(value, "connection count");
    if (!count) {
        return tl::unexpected(count.error());
    }
    const auto comparison = parseComparison(op);
    if (!comparison) {
        return tl::unexpected(comparison.error());
    }
    return std::make_unique<watcher::ConnectionsTrigger>(process.Pid, *count, *comparison, process,
                                                         platform.Processes);
}

TriggerResult buildScriptTrigger(Platform& platform, const TriggerSettings& settings,
                                 std::string_view /*op*/, std::string_view value,
                                 const VarnProcess& process) {
    auto script = std::make_unique<watcher::ScriptTrigger>(platform.Runner, std::string(value),
                                                           settings.WorkDir, &process);
    // The limit is set on the finished object, since the constructor call above does not pass it;
    // it has to be in place before the trigger is handed out.
    script->TimeLimit = settings.TimeLimit;
    return script;
}

const std::vector<TriggerKind>& TriggerKinds() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Names must be lower case, because checkOperator compares them with a lower-cased
    // name. The operator lists do not restrict expressions: cpu=80 is still passed to
    // buildCPUTrigger, which decides on the operator itself.
    static const std::vector<TriggerKind> kinds = {
        {"heap", "Heap Usage (%)", {">", "<"}, buildHeapTrigger},
        {"cpu", "CPU Usage (%)", {">", "<"}, buildCPUTrigger},
        {"thread", "Thread Count", {">", "<"}, buildThreadsTrigger},
        {"time", "Time (seconds)", {"="}, buildTimeTrigger},
        {"script", "Script", {"="}, buildScriptTrigger},
        {"conns", "Connections Count", {">", "<"}, buildConnectionsTrigger},
        {"cron", "", {}, buildCronTrigger},
    };
    return kinds;
}

std::unique_ptr<watcher::Trigger> checkOperator(Platform& platform, const TriggerSettings& settings,
                                                std::string_view op, std::string_view expression,
                                                const VarnProcess& process) {
    // Only the first occurrence splits, so later ones stay in the value: "script=run a=b" gives
    // the name "script" and the value "run a=b". Spaces are kept too, so "cpu > 80" yields the
    // name "cpu " and matches no kind.
    const auto at = expression.find(op);
    if (at == std::string_view::npos) {
        return nullptr;
    }
    // The names are ASCII, and no other character lower-cases to an ASCII letter that occurs in
    // them, so ASCII lower-casing matches exactly what full lower-casing would.
    const std::string name = util::AsciiLower(expression.substr(0, at));
    const std::string_view value = expression.substr(at + op.size());
    for (const TriggerKind& kind : TriggerKinds()) {
        if (kind.Name != name) {
            continue;
        }
        auto trigger = kind.Build(platform, settings, op, value, process);
        if (!trigger) {
            // A cron expression is the one value whose refusal needs explaining: the others
            // are plain numbers.
            if (name == "cron") {
                util::log::Error("{}", trigger.error());
            }
            // The null result drops the reason, so to the caller a refused value looks the same as
            // an unknown name.
            return nullptr;
        }
        return std::move(*trigger);
    }
    return nullptr;
}

util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> parseTriggers(
    Platform& platform, const TriggerSettings& settings,
    const std::vector<std::string>& expressions, const VarnProcess& process,
    std::int64_t& checkPeriod) {
    // On failure the triggers built so far are destroyed with this vector, but checkPeriod is
    // written as the loop runs and keeps the fits made for earlier expressions.
    std::vector<std::unique_ptr<watcher::Trigger>> triggers;
    for (const std::string& expression : expressions) {
        std::unique_ptr<watcher::Trigger> trigger;
        // An operator inside the value does no harm as long as the text before it is no kind's
        // name. For "script=run > out" the first try splits at ">" into the name "script=run ",
        // which matches nothing, "<" does not occur, and "=" then gives "script" with the value
        // "run > out".
        for (const std::string_view op : {">", "<", "="}) {
            trigger = checkOperator(platform, settings, op, expression, process);
            if (trigger) {
                break;
            }
        }
        if (!trigger) {
            return util::Fail(fmt::format("trigger '{}' can't be parsed", expression));
        }
        // Each fit starts from the period the previous one returned, so the final period reflects
        // the whole list. It has to precede the push_back, which moves the trigger away and leaves
        // the pointer null.
        checkPeriod = watcher::FitCheckPeriod(checkPeriod, *trigger, expression);
        triggers.push_back(std::move(trigger));
    }
    return triggers;
}

}  // namespace trevlin::cmd
