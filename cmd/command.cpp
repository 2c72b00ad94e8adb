// Option registration, textual option forms, the required-option check and the help layout.
#include "cmd/command.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>

#include "cmd/integerOption.hpp"
#include "util/csv.hpp"

namespace trevlin::cmd {
namespace {

// Adds the quotes only; quotes already inside the text are not escaped.
std::string inQuotes(const std::string& text) { return fmt::format("\"{}\"", text); }

// The option as error messages name it: "-p, --pid".
std::string flagLabel(const OptionSpec& spec) {
    // This form, with a space after the comma, is for people; names() builds the one without a
    // space that CLI11 parses.
    return spec.Short.empty() ? "--" + spec.Long : "-" + spec.Short + ", --" + spec.Long;
}

// Never returns, so callers may use the parsed value right after their failure test. The text
// reads like: invalid argument "x" for "-p, --pid" flag: followed by the reason.
[[noreturn]] void badValue(const OptionSpec& spec, const std::string& value,
                           const util::Error& why) {
    throw CLI::ValidationError(fmt::format("invalid argument {} for \"{}\" flag: {}",
                                           inQuotes(value), flagLabel(spec), why.Message),
                               CLI::ExitCodes::ValidationError);
}

// Formats "  left   help" rows with the help texts in one column; the continuation lines of a
// multi-line help text start in that column too.
std::string formatRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    // A first pass finds the longest left part, because the column of the help texts has to be
    // known before any row is written.
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.first.size());
    }
    std::string out;
    for (const auto& [left, help] : rows) {
        out += fmt::format("{:<{}}   ", left, width);
        // The three extra spaces match the gap after the padded left part: with a width of 12,
        // help texts and their continuation lines both start after 15 characters.
        const std::string indent(width + 3, ' ');
        for (const char c : help) {
            out += c;
            if (c == '\n') {
                out += indent;
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

Command::Command(CLI::App& cliApp, CommandInfo commandInfo)
    : app(cliApp), info(std::move(commandInfo)) {
    // Reads the name from info, not from commandInfo, which has already been moved from at this
    // point.
    app.set_help_flag("-h,--help", "help for " + info.Name);
}

// The form CLI11 expects, such as "-p,--pid", or just "--pid" when there is no short name.
std::string Command::names(const OptionSpec& spec) const {
    return spec.Short.empty() ? "--" + spec.Long : "-" + spec.Short + ",--" + spec.Long;
}

// Every Add method for a real option ends here. The stored records are what the help text, the
// required check, IsSet and SetOptions work from, so an option registered with CLI11 alone would
// be unknown to them.
void Command::remember(const OptionSpec& spec, CLI::Option* option, std::string typeName,
                       std::string defaultText, std::function<std::string()> valueText) {
    if (spec.Hidden) {
        // An empty group name hides the option from CLI11's own help; UsageText leaves hidden
        // options out by itself.
        option->group("");
    }
    // The inherited mark is copied as it stands at this moment and later decides whether the
    // option is listed under "Global Flags", so the order of registration matters.
    options.push_back(Registered{spec, std::move(typeName), std::move(defaultText), inherited,
                                 std::move(valueText), option});
}

CLI::Option* Command::addValueOption(const OptionSpec& spec,
                                     std::function<void(const std::string&)> read) {
    // As with most command lines, a value given twice means the last one; every value is still
    // read in turn, so a bad one is rejected even when a good one follows.
    CLI::Option* option = app.add_option_function<std::vector<std::string>>(
        names(spec),
        [read = std::move(read)](const std::vector<std::string>& values) {
            // Each call overwrites the target, which is how the last value wins. A bad value
            // throws and ends the loop there.
            for (const std::string& value : values) {
                read(value);
            }
        },
        spec.Help);
    // Each occurrence takes exactly one word and leaves the following ones alone, and TakeAll
    // passes on the values of all occurrences instead of picking one.
    option->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    return option;
}

void Command::AddSwitch(const OptionSpec& spec, bool& target) {
    CLI::Option* option = app.add_flag(names(spec), target, spec.Help);
    // The default is taken from the target now, so the target must hold it before registration.
    // False is not shown in the help. The target itself is captured by reference and must live as
    // long as this command is used.
    remember(spec, option, "", target ? "true" : "",
             [&target] { return std::string(target ? "true" : "false"); });
}

void Command::AddText(const OptionSpec& spec, std::string& target) {
    CLI::Option* option = addValueOption(spec, [&target, spec](const std::string& value) {
        // The spec is copied into the callback because this runs later, during parsing. An empty
        // value is refused only where the spec asks for that.
        if (spec.NonEmpty && value.empty()) {
            badValue(spec, value, util::Error{"the value must not be empty"});
        }
        target = value;
    });
    // A default of out is shown in quotes as (default "out"), and an empty one is not shown at
    // all.
    remember(spec, option, "string", target.empty() ? "" : inQuotes(target),
             [&target] { return target; });
}

void Command::AddInteger(const OptionSpec& spec, std::int32_t& target) {
    CLI::Option* option = addValueOption(spec, [&target, spec](const std::string& value) {
        // The limits passed are those of a 32-bit integer, and the narrowing cast below relies on
        // them.
        auto parsed = ParseIntegerOption(value, std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max());
        if (!parsed) {
            badValue(spec, value, parsed.error());
        }
        target = static_cast<std::int32_t>(*parsed);
    });
    // Zero counts as having no default worth showing, so the help leaves it out.
    remember(spec, option, "int32", target == 0 ? "" : std::to_string(target),
             [&target] { return std::to_string(target); });
}

void Command::AddInteger(const OptionSpec& spec, std::int64_t& target, std::int64_t minimum,
                         std::int64_t maximum) {
    CLI::Option* option =
        addValueOption(spec, [&target, spec, minimum, maximum](const std::string& value) {
            // Unlike the 32-bit form, the accepted range is the caller's; both limits are copied
            // into the callback.
            auto parsed = ParseIntegerOption(value, minimum, maximum);
            if (!parsed) {
                badValue(spec, value, parsed.error());
            }
            target = *parsed;
        });
    remember(spec, option, "int", target == 0 ? "" : std::to_string(target),
             [&target] { return std::to_string(target); });
}

void Command::AddTextList(const OptionSpec& spec, std::vector<std::string>& target) {
    CLI::Option* option = app.add_option_function<std::vector<std::string>>(
        names(spec),
        [&target, spec](const std::vector<std::string>& values) {
            for (const std::string& value : values) {
                // A value is one CSV record, so a quoted field may itself contain a comma.
                auto fields = util::ReadCsvRecord(value);
                if (!fields) {
                    badValue(spec, value, fields.error());
                }
                // Appends instead of replacing: giving the option as a,b and then as c yields a,
                // b, c, after anything the target already held.
                target.insert(target.end(), fields->begin(), fields->end());
            }
        },
        spec.Help);
    // One value per occurrence; the following words are not swallowed as more values.
    option->expected(1)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    // No default is shown for lists. The set value is written back as CSV in brackets, such as
    // [a,b,c].
    remember(spec, option, "strings", "",
             [&target] { return "[" + util::WriteCsvRecord(target) + "]"; });
}

// Adds a row to the help without telling CLI11 about it. The left part must contain "--", because
// UsageText sorts the rows by the text from there on and would throw without it.
void Command::AddHelpOnlyFlag(std::string left, std::string help) {
    helpOnlyFlags.emplace_back(std::move(left), std::move(help));
}

std::vector<OptionSetting> Command::SetOptions() const {
    std::vector<OptionSetting> set;
    for (const Registered& r : options) {
        // Counts occurrences on the command line, so an option given with its default value is
        // included too. Values are read from the targets at this moment, so call this after
        // parsing.
        if (r.Option->count() > 0) {
            set.push_back(OptionSetting{r.Spec.Long, r.ValueText()});
        }
    }
    return set;
}

// A check returns an empty string when all is well and the message to show otherwise.
void Command::AddCheck(std::function<std::string()> check) { checks.push_back(std::move(check)); }

// Takes the long name without dashes; a name that was never registered gives false.
bool Command::IsSet(std::string_view name) const {
    return std::any_of(options.begin(), options.end(), [name](const Registered& r) {
        return r.Spec.Long == name && r.Option->count() > 0;
    });
}

// An empty result means that nothing is wrong; otherwise it is the message to show.
std::string Command::MissingRequired() const {
    std::vector<std::string> missing;
    for (const Registered& r : options) {
        // A required option is excused as soon as any one of its RequiredUnless options was given.
        if (r.Spec.Required && r.Option->count() == 0 &&
            std::none_of(r.Spec.RequiredUnless.begin(), r.Spec.RequiredUnless.end(),
                         [this](const std::string& other) { return IsSet(other); })) {
            missing.push_back(inQuotes(r.Spec.Long));
        }
    }
    // The added checks run only once every required option is there, so they need not handle that
    // case themselves. They run in the order they were added, and the first problem found is
    // returned.
    if (missing.empty()) {
        for (const auto& check : checks) {
            if (std::string problem = check(); !problem.empty()) {
                return problem;
            }
        }
        return "";
    }
    // Sorted so that the message does not depend on the order of registration, for example:
    // required flag(s) "id", "pid" not set.
    std::sort(missing.begin(), missing.end());
    std::string list;
    for (const std::string& name : missing) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return fmt::format("required flag(s) {} not set", list);
}

std::string Command::UsageText(const std::vector<const Command*>& subcommands) const {
    const bool isRoot = app.get_parent() == nullptr;
    // Only the direct parent's name is put in front of a subcommand's own.
    const std::string path = isRoot ? info.Name : app.get_parent()->get_name() + " " + info.Name;
    std::string out = "Usage:\n";
    if (!isRoot) {
        out += fmt::format("  {} [flags]\n", path);
    }
    if (!subcommands.empty()) {
        if (isRoot) {
            out += fmt::format("  {} [flags]\n", path);
        }
        out += fmt::format("  {} [command]\n", path);
    }
    if (!info.Alias.empty()) {
        out += fmt::format("\nAliases:\n  {}, {}\n", info.Name, info.Alias);
    }
    if (!info.Example.empty()) {
        out += fmt::format("\nExamples:\n{}\n", info.Example);
    }
    if (!subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const Command* sub : subcommands) {
            rows.emplace_back("  " + sub->Info().Name, sub->Info().Short);
        }
        out += "\nAvailable Commands:\n" + formatRows(rows);
    }

    std::vector<std::pair<std::string, std::string>> local;
    std::vector<std::pair<std::string, std::string>> global;
    // Despite the name, this holds the visible options in registration order; the sorting is done
    // on the finished rows below. The pointers stay valid because options does not change in this
    // method.
    std::vector<const Registered*> sorted;
    for (const Registered& r : options) {
        if (!r.Spec.Hidden) {
            sorted.push_back(&r);
        }
    }
    for (const auto& [left, help] : helpOnlyFlags) {
        local.emplace_back(left, help);
    }
    // Added by hand because the help flag is set directly on the app and has no record in options.
    local.emplace_back("  -h, --help", "help for " + info.Name);
    for (const Registered* r : sorted) {
        // Six spaces stand in for "  -p, ", so the long names line up whether or not there is a
        // short one.
        std::string left = r->Spec.Short.empty() ? "      --" + r->Spec.Long
                                                 : "  -" + r->Spec.Short + ", --" + r->Spec.Long;
        if (!r->TypeName.empty()) {
            left += " " + r->TypeName;
        }
        std::string help = r->Spec.Help;
        if (!r->DefaultText.empty()) {
            help += fmt::format(" (default {})", r->DefaultText);
        }
        (r->Inherited ? global : local).emplace_back(std::move(left), std::move(help));
    }
    // Compares from the "--" on, so "-p, --pid" is sorted under pid. Comparing whole rows would
    // let the short letters and the leading spaces decide.
    const auto byLongName = [](const auto& a, const auto& b) {
        return a.first.substr(a.first.find("--")) < b.first.substr(b.first.find("--"));
    };
    std::sort(local.begin(), local.end(), byLongName);
    std::sort(global.begin(), global.end(), byLongName);
    out += "\nFlags:\n" + formatRows(local);
    if (!global.empty()) {
        out += "\nGlobal Flags:\n" + formatRows(global);
    }
    if (!subcommands.empty()) {
        out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                           path);
    }
    return out;
}

std::string Command::HelpText(const std::vector<const Command*>& subcommands) const {
    // A command without a long description falls back to its short one.
    const std::string& description = info.Long.empty() ? info.Short : info.Long;
    return description + "\n\n" + UsageText(subcommands);
}

Runtimes DiscoveredRuntimes(const Invocation& invocation) {
    if (!invocation.Discovered) {
        // Turns a missing discovery into an error naming the command, and so guards the
        // dereference below.
        return util::Fail(fmt::format("no discovery was made for {}", invocation.Name));
    }
    return *invocation.Discovered;
}

}  // namespace trevlin::cmd
