// The root command: banner, command table, global options, pre-run hook and Execute. CLI11's
// exceptions are caught here and never leave this file.
#include "cmd/root.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "cmd/command.hpp"
#include "cmd/interactive.hpp"
#include "cmd/options.hpp"
#include "cmd/pids.hpp"
#include "cmd/settings.hpp"
#include "cmd/update.hpp"
#include "cmd/watch.hpp"
#include "processlocator/processlocator.hpp"
#include "util/log.hpp"
#include "watcher/triggers/triggerKinds.hpp"

namespace trevlin::cmd {
namespace {

constexpr std::string_view bannerRow1 = R"( ___    _    _    __   __ ___ __  __)";
constexpr std::string_view bannerRow2 = R"(| _ \  /_\  | |   \ \ / /| __|\ \/ /)";
constexpr std::string_view bannerRow3 = R"(|  _/ / _ \ | |__  \ V / | _|  >  < )";
constexpr std::string_view bannerRow4 = R"(|_|  /_/ \_\|____|  \_/  |___|/_/\_\)";

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

CommandInfo rootInfo() {
    return CommandInfo{
        "trevlin", "",
        fmt::format("Watch a varn process to gather information when a condition is triggered.\n"
                    "\n"
                    "Online Help:      {}\n"
                    "Feedback/Issues:  {}",
                    OnlineHelpURL, FeedbackURL),
        "", ""};
}

// The global options: defined on the root and again on every subcommand, bound to the same
// values, so they are accepted before and after the command name.
void addGlobalOptions(Command& command, GlobalOptions& globals) {
    command.AddSwitch({.Long = "debug", .Short = "d", .Help = "Enable debug execution"},
                      globals.Debug);
    command.AddSwitch({.Long = "script", .Help = "Used in script", .Hidden = true}, globals.Script);
    command.AddText({.Long = "prof", .Hidden = true}, globals.Prof);
}

// The command line's commands: the root, the subcommands in name order, and what runs each.
class CommandTree {
public:
    /// versionNote, when not empty, is a line that --version prints after the version line.
    CommandTree(std::string_view toolVersion, std::string_view versionNote,
                std::vector<CommandDefinition> definitions)
        : root(app, rootInfo()), version(toolVersion) {
        addGlobalOptions(root, globals);
        std::string versionText = fmt::format("{} version {}", app.get_name(), toolVersion);
        if (!versionNote.empty()) {
            versionText += fmt::format("\n{}", versionNote);
        }
        app.set_version_flag("-v,--version", versionText, "version for " + app.get_name());
        root.AddHelpOnlyFlag("  -v, --version", "version for " + app.get_name());
        // One command per run; a later command name is an argument of the first ("help watch").
        app.require_subcommand(0, 1);

        definitions.push_back(CommandDefinition{
            CommandInfo{"help", "", "Help about any command", "", ""}, nullptr, nullptr});
        std::sort(definitions.begin(), definitions.end(),
                  [](const auto& a, const auto& b) { return a.Info.Name < b.Info.Name; });
        for (CommandDefinition& definition : definitions) {
            CLI::App* sub = app.add_subcommand(definition.Info.Name, definition.Info.Short);
            if (!definition.Info.Alias.empty()) {
                sub->alias(definition.Info.Alias);
            }
            auto command = std::make_unique<Command>(*sub, definition.Info);
            if (definition.SetUp) {
                definition.SetUp(*command);
            }
            command->BeginInherited();
            addGlobalOptions(*command, globals);
            // Words after the options are the command's arguments; most commands ignore them.
            sub->add_option("args", positional[sub])->group("");
            runs[sub] = definition.Run;
            wants[sub] = definition.WantsRuntimes;
            subcommands.push_back(std::move(command));
        }
        // A command's set-up may own the values its options are bound to (shared with its run
        // function, which a test may have replaced): they must live as long as the parse.
        kept = std::move(definitions);
    }

    CLI::App& App() { return app; }

    // Returns the subcommand chosen on the command line, or null.
    Command* Selected() {
        for (auto& command : subcommands) {
            if (command->App().parsed()) {
                return command.get();
            }
        }
        return nullptr;
    }

    Command* Find(std::string_view nameOrAlias) {
        for (auto& command : subcommands) {
            if (command->Info().Name == nameOrAlias || command->Info().Alias == nameOrAlias) {
                return command.get();
            }
        }
        return nullptr;
    }

    std::string HelpText(const Command& command) const {
        return command.HelpText(&command == &root ? listed() : std::vector<const Command*>{});
    }
    std::string UsageText(const Command& command) const {
        return command.UsageText(&command == &root ? listed() : std::vector<const Command*>{});
    }
    const Command& Root() const { return root; }

    /// Whether command, as invoked, asks for the runtimes of this machine.
    bool WantsRuntimes(const Command& command, const Platform& platform,
                       const Invocation& invocation) {
        const auto& asks = wants[&command.App()];
        return asks && asks(platform, invocation);
    }

    /// Whether word names an option, of the root or of any command, that takes a value ("-a",
    /// "--action"); the word after it is then that value.
    bool TakesValue(std::string_view word) const {
        const auto names = [word](const CLI::Option* option) {
            for (const std::string& name : option->get_lnames()) {
                if (word == "--" + name) {
                    return true;
                }
            }
            for (const std::string& name : option->get_snames()) {
                if (word == "-" + name) {
                    return true;
                }
            }
            return false;
        };
        std::vector<const CLI::App*> apps{&app};
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
            apps.push_back(sub);
        }
        for (const CLI::App* each : apps) {
            for (const CLI::Option* option : each->get_options()) {
                if (option->get_items_expected_min() > 0 && names(option)) {
                    return true;
                }
            }
        }
        return false;
    }

    Invocation InvocationOf(const Command& command) {
        Invocation invocation{command.Info().Name, positional[&command.App()], {}};
        invocation.Globals = globals;
        invocation.Version = version;
        std::map<std::string, std::string> set;
        for (const OptionSetting& s : root.SetOptions()) {
            set[s.Name] = s.Value;
        }
        for (const OptionSetting& s : command.SetOptions()) {
            set[s.Name] = s.Value;
        }
        for (auto& [name, value] : set) {
            invocation.Options.push_back(OptionSetting{name, value});
        }
        return invocation;
    }

    // Runs the command and returns its exit status; the help command is served here, since it
    // knows every command.
    int Run(const Command& command, Platform& platform, const Invocation& invocation) {
        if (command.Info().Name != "help") {
            return runs[&command.App()](platform, invocation);
        }
        if (invocation.Args.empty()) {
            writeOut(HelpText(root));
            return 0;
        }
        // The kinds are no command: their list is the kind table's.
        if (invocation.Args.front() == "triggers") {
            writeOut(watcher::triggers::TriggerKindsText());
            return 0;
        }
        const Command* topic = Find(invocation.Args.front());
        if (topic == nullptr) {
            writeOut(fmt::format("Unknown help topic \"{}\"\n{}", invocation.Args.front(),
                                 UsageText(root)));
            return 0;
        }
        writeOut(HelpText(*topic));
        return 0;
    }

private:
    std::vector<const Command*> listed() const {
        std::vector<const Command*> list;
        for (const auto& command : subcommands) {
            list.push_back(command.get());
        }
        return list;
    }

    CLI::App app{"", "trevlin"};
    GlobalOptions globals;
    Command root;
    std::string version;
    std::vector<std::unique_ptr<Command>> subcommands;
    std::map<const CLI::App*, std::vector<std::string>> positional;
    std::map<const CLI::App*, RunFunction> runs;
    std::map<const CLI::App*, std::function<bool(const Platform&, const Invocation&)>> wants;
    std::vector<CommandDefinition> kept;
};

// The framework's report of a rejected command line: the error and the usage on standard error,
// then the error's text alone on standard output.
int reject(const CommandTree& tree, const Command& command, const std::string& message) {
    std::fputs(fmt::format("Error: {}\n{}\n", message, tree.UsageText(command)).c_str(), stderr);
    std::fflush(stderr);
    writeOut(message + "\n");
    return 1;
}

// The words of argv after the program name as CLI11 is to parse them, last word first.
std::vector<std::string> commandWords(const CommandTree& tree, int argc, const char* const* argv) {
    // CLI11 takes "--name=" for a missing value; here it is the empty value, as "--name ''" is.
    // The value of an option is left as written, even when it looks like that.
    std::vector<std::string> args;
    bool optionsEnded = false;
    bool valueNext = false;  // the word before was an option waiting for its value
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || valueNext) {
            valueNext = false;
            args.push_back(std::move(arg));
            continue;
        }
        optionsEnded = arg == "--";
        if (arg.starts_with("--") && arg.size() > 2) {
            const auto equals = arg.find('=');
            valueNext = equals == std::string::npos && tree.TakesValue(arg);
            if (arg.size() > 3 && equals == arg.size() - 1) {
                arg.pop_back();
                args.push_back(std::move(arg));
                args.emplace_back();
                continue;
            }
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // A group of short options ("-dw"): the first letter that takes a value takes the
            // rest of the word, or the next word when it is the last letter.
            for (std::size_t at = 1; at < arg.size(); ++at) {
                if (tree.TakesValue(std::string("-") + arg[at])) {
                    valueNext = at + 1 == arg.size();
                    break;
                }
            }
        }
        args.push_back(std::move(arg));
    }
    std::reverse(args.begin(), args.end());  // CLI11 consumes the vector from the back
    return args;
}

// Whether the invocation asks for output that programs read (--json): standard output then gets
// that output alone.
bool plainOutput(const Invocation& invocation) {
    for (const OptionSetting& setting : invocation.Options) {
        if (setting.Name == "json" && setting.Value == "true") {
            return true;
        }
    }
    return false;
}

/// The pre-run hook: the debug step, then the discovery step (once, when the update offer or the
/// command asks for the runtimes; they go into invocation for both), the offer step and the
/// empty line.
void preRun(Platform& platform, Invocation& invocation, bool commandWantsRuntimes) {
    if (invocation.Globals.Debug) {
        util::log::SetLevel(util::log::Level::Trace);
        util::log::Debug("Debug enabled.");
    }
    // An offer would ask on the terminal and write around the output a program reads.
    const bool plain = plainOutput(invocation);
    const bool offered = !plain && UpdateOffered(platform, invocation);
    if (offered || commandWantsRuntimes) {
        invocation.Discovered =
            std::make_shared<const Runtimes>(processlocator::DetectVarnProcesses(
                platform.Processes, platform.Host, platform.Files, platform.Runner));
    }
    if (plain) {
        return;
    }
    if (offered) {
        OfferUpdate(platform, invocation);
    }
    writeOut("\n");
}

}  // namespace

std::string Banner(std::string_view version) {
    return fmt::format("{}\n{}\n{}   watcher \n{}   v{}\n\n", bannerRow1, bannerRow2, bannerRow3,
                       bannerRow4, version);
}

bool PlainOutput(int argc, const char* const* argv) {
    CommandTree tree("", "", Commands());
    try {
        tree.App().parse(commandWords(tree, argc, argv));
    } catch (const CLI::Error&) {
        return false;
    }
    const Command* selected = tree.Selected();
    return selected != nullptr && plainOutput(tree.InvocationOf(*selected));
}

std::vector<CommandDefinition> Commands() {
    return {PidsCommand(), UpdateCommand(), InteractiveCommand(), WatchCommand()};
}

int Execute(std::string_view version, int argc, const char* const* argv, Platform& platform) {
    return Execute(version, argc, argv, platform, Commands());
}

int Execute(std::string_view version, int argc, const char* const* argv, Platform& platform,
            std::vector<CommandDefinition> commands) {
    CommandTree tree(version, platform.Update.SelfUpdate ? "" : PackagedUpdateNote,
                     std::move(commands));
    CLI::App& app = tree.App();
    std::vector<std::string> args = commandWords(tree, argc, argv);
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        const Command* selected = tree.Selected();
        writeOut(tree.HelpText(selected != nullptr ? *selected : tree.Root()));
        return 0;
    } catch (const CLI::CallForVersion& e) {
        writeOut(std::string(e.what()) + "\n");
        return 0;
    } catch (const CLI::ParseError& e) {
        const Command* selected = tree.Selected();
        std::string message = e.what();
        const auto extras = app.remaining();
        if (selected == nullptr && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr &&
            !extras.empty() && !extras.front().starts_with('-')) {
            message =
                fmt::format("unknown command \"{}\" for \"{}\"", extras.front(), app.get_name());
        }
        return reject(tree, selected != nullptr ? *selected : tree.Root(), message);
    }

    Command* selected = tree.Selected();
    if (selected == nullptr) {
        writeOut(tree.HelpText(tree.Root()));
        return 0;
    }
    Invocation invocation = tree.InvocationOf(*selected);
    // A command line the framework will reject runs no command, so the command needs nothing.
    const std::string missing = selected->MissingRequired();
    preRun(platform, invocation,
           missing.empty() && tree.WantsRuntimes(*selected, platform, invocation));
    if (!missing.empty()) {
        return reject(tree, *selected, missing);
    }
    return tree.Run(*selected, platform, invocation);
}

}  // namespace trevlin::cmd
