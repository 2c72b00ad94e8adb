// Trigger expressions into specs and specs back into expressions.
#include "watcher/watchRequest.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/triggers/triggerKinds.hpp"

namespace trevlin::watcher {

util::Result<std::int64_t> ParseTriggerInteger(std::string_view value) {
    std::string_view digits = value;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);  // from_chars takes "-" but not "+"
        if (digits.starts_with('-')) {
            return util::Fail(fmt::format("parsing \"{}\": invalid syntax", value));
        }
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc::result_out_of_range) {
        return util::Fail(fmt::format("parsing \"{}\": value out of range", value));
    }
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return util::Fail(fmt::format("parsing \"{}\": invalid syntax", value));
    }
    return number;
}

util::Result<TriggerSpec> ParseTrigger(std::string_view expression) {
    // The reason kept is the most telling one: a kind's refusal of its value, else a name that is
    // no kind, else the lack of an operator.
    std::optional<util::Error> refused;
    std::optional<std::string> unknownName;
    for (const std::string_view op : {">", "<", "="}) {
        const auto at = expression.find(op);
        if (at == std::string_view::npos) {
            continue;
        }
        // The names are ASCII, and no other character lower-cases to an ASCII letter that occurs
        // in them, so ASCII lower-casing matches exactly what full lower-casing would.
        const std::string name = util::AsciiLower(expression.substr(0, at));
        const std::string_view value = expression.substr(at + op.size());
        const triggers::TriggerKind* kind = triggers::FindTriggerKind(name);
        if (kind == nullptr) {
            if (!unknownName) {
                unknownName = name;
            }
            continue;
        }
        auto spec = triggers::MakeTriggerSpec(*kind, op, value);
        if (spec) {
            spec->Written = std::string(expression);
            return spec;
        }
        // A cron expression is the one value whose refusal is logged as it happens.
        if (kind->Name == "cron") {
            util::log::Error("Cron expression {} is invalid. Must follow {} specification", value,
                             triggers::CronReferenceURL);
        }
        if (!refused) {
            refused = spec.error();
        }
    }
    std::string reason;
    if (refused) {
        reason = refused->Message;
    } else if (unknownName) {
        reason = fmt::format("{} is no trigger kind; the kinds are {}", util::Quote(*unknownName),
                             triggers::TriggerKindNames());
    } else {
        reason = fmt::format(
            "a trigger is written <kind><operator><value>, the operator one of >, < and =, the "
            "kind one of {}",
            triggers::TriggerKindNames());
    }
    return util::Fail(fmt::format("trigger '{}' can't be parsed: {}", expression, reason));
}

std::string TriggerArg(const TriggerSpec& spec) {
    const triggers::TriggerKind* kind = triggers::FindTriggerKind(spec.Kind);
    const bool numeric = kind == nullptr || kind->Numeric;
    if (numeric) {
        return fmt::format("{}{}{}", spec.Kind, triggers::Symbol(spec.Operator), spec.Number);
    }
    return fmt::format("{}{}{}", spec.Kind, triggers::Symbol(spec.Operator), spec.Text);
}

}  // namespace trevlin::watcher
