// One command of the command line: its fixed record, its options and its generated help. A thin
// layer over CLI11 that adds what the commands share: typed options bound to the command's own
// option values, their textual forms for the command text, required options checked after the
// pre-run hook, and the help layout.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/context.hpp"
#include "cmd/options.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace trevlin::cmd {

/// One option that was set on the command line, in its textual form: a text unchanged, a whole
/// number in decimal, a switch as true or false, a list as "[" its items as one comma-separated
/// record "]".
struct OptionSetting {
    std::string Name;  ///< the long name, without dashes
    std::string Value;

    bool operator==(const OptionSetting&) const = default;
};

/// The result of one discovery (processlocator::DetectVarnProcesses).
using Runtimes = util::Result<std::vector<processlocator::VarnProcess>>;

/// What the pre-run hook and a run function learn about the command being run.
struct Invocation {
    std::string Name;                 ///< the command's name, also when it was called by its alias
    std::vector<std::string> Args{};  ///< the positional arguments left after the options
    /// The options set on the command line, the command's own and the global ones, hidden ones
    /// included, sorted by long name.
    std::vector<OptionSetting> Options{};
    /// The runtimes on this machine, discovered once, before the update offer, when the offer or
    /// the command asks for them (CommandDefinition::WantsRuntimes); the offer and the command
    /// read the same list. Null when neither asked. Copies of an invocation share it.
    std::shared_ptr<const Runtimes> Discovered{};
    /// The global options as the command line set them.
    GlobalOptions Globals{};
    /// The version of the running tool.
    std::string Version{};
};

/// Returns the runtimes the invocation was handed, or, when no discovery was made for it, the
/// error "no discovery was made for <command>".
[[nodiscard]] Runtimes DiscoveredRuntimes(const Invocation& invocation);

/// A command's run function. It returns the process's exit status (0, or 1 when the command
/// failed after reporting why), or ends the process through a fatal log.
using RunFunction = std::function<int(Platform&, const Invocation&)>;

/// The fixed record of one command.
struct CommandInfo {
    std::string Name;
    std::string Alias;  ///< empty when the command has none
    std::string Short;  ///< shown in the command list, and as the help text when Long is empty
    std::string Long;
    std::string Example;
};

/// How one option is named and shown.
struct OptionSpec {
    std::string Long{};   ///< long name without dashes
    std::string Short{};  ///< one letter, or empty
    std::string Help{};
    bool Hidden = false;    ///< accepted but not listed in the help
    bool Required = false;  ///< checked by CheckRequired, after the pre-run hook
    /// Long names of options that stand in for a required one: when one of them is set, the
    /// required option counts as given.
    std::vector<std::string> RequiredUnless{};
    bool NonEmpty = false;  ///< an empty text is a bad option value
};

/// One command and the options registered on it. The bound values must outlive the parse.
class Command {
public:
    /// Wraps app, which must outlive this object, and sets its help flag ("help for <name>").
    Command(CLI::App& app, CommandInfo info);

    void AddSwitch(const OptionSpec& spec, bool& target);
    void AddText(const OptionSpec& spec, std::string& target);
    void AddInteger(const OptionSpec& spec, std::int32_t& target);
    /// A value below minimum or above maximum is a bad option value.
    void AddInteger(const OptionSpec& spec, std::int64_t& target,
                    std::int64_t minimum = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t maximum = std::numeric_limits<std::int64_t>::max());
    /// Each value is read as one comma-separated record whose fields are appended to target; a
    /// value that is no well-formed record is a bad option value.
    void AddTextList(const OptionSpec& spec, std::vector<std::string>& target);

    /// Marks the options added from now on as inherited from the root (listed as global flags).
    void BeginInherited() { inherited = true; }

    /// Adds a line to the flag list of the help that is no option of ours (the version flag).
    void AddHelpOnlyFlag(std::string left, std::string help);

    [[nodiscard]] const CommandInfo& Info() const { return info; }
    [[nodiscard]] CLI::App& App() const { return app; }

    /// Returns the options set on the command line, in their textual forms, in registration order.
    [[nodiscard]] std::vector<OptionSetting> SetOptions() const;

    /// Adds a check of the whole command line, run after the required options have been found
    /// present; it returns the usage error, or empty when the options agree.
    void AddCheck(std::function<std::string()> check);
    /// Returns "required flag(s) "a", "b" not set" when required options are missing; else the
    /// usage error of the first check (AddCheck, in the order added) that reports one; else
    /// empty.
    [[nodiscard]] std::string MissingRequired() const;
    /// Returns whether the option of this long name was set on the command line.
    [[nodiscard]] bool IsSet(std::string_view name) const;

    /// Returns the usage part of the help: usage lines, aliases, examples, commands and flags.
    /// subcommands lists the commands shown under "Available Commands:" (sorted by the caller).
    [[nodiscard]] std::string UsageText(const std::vector<const Command*>& subcommands) const;
    /// Returns the whole help: the description, an empty line and the usage part.
    [[nodiscard]] std::string HelpText(const std::vector<const Command*>& subcommands) const;

private:
    struct Registered {
        OptionSpec Spec;
        std::string TypeName;  ///< shown after the names in the help; empty for switches
        std::string DefaultText;
        bool Inherited = false;
        std::function<std::string()> ValueText;
        CLI::Option* Option = nullptr;
    };

    std::string names(const OptionSpec& spec) const;
    CLI::Option* addValueOption(const OptionSpec& spec,
                                std::function<void(const std::string&)> read);
    void remember(const OptionSpec& spec, CLI::Option* option, std::string typeName,
                  std::string defaultText, std::function<std::string()> valueText);

    CLI::App& app;
    CommandInfo info;
    std::vector<Registered> options;
    std::vector<std::pair<std::string, std::string>> helpOnlyFlags;
    std::vector<std::function<std::string()>> checks;
    bool inherited = false;
};

}  // namespace trevlin::cmd

namespace trevlin::cmd {

/// Everything the root needs to register one subcommand. A command with options keeps its options
/// struct in both functions: SetUp binds the options to it, Run hands it to the command's run
/// function.
struct CommandDefinition {
    CommandInfo Info;
    std::function<void(Command&)> SetUp;  ///< adds the command's own options
    RunFunction Run;
    /// Whether the command, as invoked, needs the runtimes of this machine; null: it does not. The
    /// root then discovers them once, before the update offer (which needs them too), and hands
    /// them to both in Invocation::Discovered.
    std::function<bool(const Platform&, const Invocation&)> WantsRuntimes{};
};

}  // namespace trevlin::cmd
