// Trigger expressions into specs, and a request back into the options that ask for it.
#include "watcher/watchRequest.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/triggerKinds.hpp"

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
        const TriggerKind* kind = FindTriggerKind(name);
        if (kind == nullptr) {
            if (!unknownName) {
                unknownName = name;
            }
            continue;
        }
        auto spec = MakeTriggerSpec(*kind, op, value);
        if (spec) {
            spec->Written = std::string(expression);
            return spec;
        }
        // A cron expression is the one value whose refusal is logged as it happens.
        if (kind->Name == "cron") {
            util::log::Error("Cron expression {} is invalid. Must follow {} specification", value,
                             CronReferenceURL);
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
                             TriggerKindNames());
    } else {
        reason = fmt::format(
            "a trigger is written <kind><operator><value>, the operator one of >, < and =, the "
            "kind one of {}",
            TriggerKindNames());
    }
    return util::Fail(fmt::format("trigger '{}' can't be parsed: {}", expression, reason));
}

std::string TriggerArg(const TriggerSpec& spec) {
    const TriggerKind* kind = FindTriggerKind(spec.Kind);
    const bool numeric = kind == nullptr || kind->Numeric;
    if (numeric) {
        return fmt::format("{}{}{}", spec.Kind, Symbol(spec.Operator), spec.Number);
    }
    return fmt::format("{}{}{}", spec.Kind, Symbol(spec.Operator), spec.Text);
}

std::vector<std::string> SelectorArgs(const Selector& selector) { return selector.ToArgs(); }

std::vector<std::string> RequestArgs(const WatchRequest& request) {
    std::vector<std::string> args = {
        "--occurrences",
        std::to_string(request.Occurrences),
        "--checkperiod",
        std::to_string(request.CheckPeriod),
    };
    // The settings left at their defaults are left out, so the list stays as short as it can.
    const auto setting = [&args](const char* name, std::int64_t value, bool given) {
        if (given) {
            args.insert(args.end(), {name, std::to_string(value)});
        }
    };
    setting("--timeout", request.Timeout, request.Timeout != 0);
    setting("--for", request.HoldChecks, request.HoldChecks != 1);
    setting("--cooldown", request.Cooldown, request.Cooldown != 0);
    setting("--min-free", request.MinFreeMiB, request.MinFreeMiB != 0);
    setting("--history", request.History, request.History != 0);
    setting("--keep", request.Keep, request.Keep != 0);
    setting("--threads", request.Threads, request.Threads != 0);
    setting("--repeat", request.Repeat, request.Repeat != 1);
    setting("--gap", request.Gap, request.Gap != 5);
    args.insert(args.end(), {"--workdir", request.WorkDir});
    const auto selector = SelectorArgs(request.Select);
    args.insert(args.end(), selector.begin(), selector.end());
    args.insert(args.end(), {"--action", request.Action});
    if (request.Follow) {
        args.emplace_back("--follow");
    }
    if (request.Debug) {
        args.emplace_back("-d");
    }
    if (request.Daemon) {
        args.emplace_back("--daemon");
    }
    for (const TriggerSpec& trigger : request.Triggers) {
        args.emplace_back("-t");
        // The receiving option reads a comma-separated record, so the quotes keep a trigger text
        // that contains commas in one piece, and a double quote inside it is doubled.
        std::string quoted = "\"";
        for (const char c : TriggerArg(trigger)) {
            quoted += c;
            if (c == '"') {
                quoted += '"';
            }
        }
        args.push_back(quoted + "\"");
    }
    return args;
}

}  // namespace trevlin::watcher
