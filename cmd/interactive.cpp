// The interactive command: record, options, the five questions and the start of the watch.
#include "cmd/interactive.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "cmd/prompt.hpp"
#include "cmd/watch.hpp"
#include "platform/terminal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::cmd {
namespace {

using processlocator::VarnProcess;

constexpr std::string_view runtimeHelp =
    "Choose the Varn runtime to work with. If there are Varn runtimes installed but not running, "
    "select the corresponding option.\nUse arrows to move and select an option with Enter key";
constexpr std::string_view actionHelp =
    "Specify the script to run when the triggers conditions are met.";
// Serves as the menu entry and as the value the answer is compared with, so no trigger kind may
// use it as its MenuLabel.
constexpr std::string_view doneName = "Done";

/// Writes one line of the command's own output, in order with the prompts drawn meanwhile.
void echo(std::string_view line) {
    // Written by length, because a string_view need not end in a null character.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

CommandDefinition InteractiveCommand() {
    const std::string description =
        "Start the watch process for the selected Varn Runtime process (PID).";
    // The set-up fills the options while the command line is parsed; the run reads them after.
    auto options = std::make_shared<InteractiveOptions>();
    // The set-up and run functions each hold a share of the options, which keeps the fields bound
    // in the set-up alive after this function has returned and lets the run see the parsed values.
    return CommandDefinition{
        CommandInfo{"interactive", "i", description, description, "trevlin interactive"},
        [options](Command& command) {
            AddSharedWatchOptions(command, options->CheckPeriod, options->WorkDir);
        },
        [options](Platform& platform, const Invocation& invocation) {
            return doInteractive(platform, invocation, *options);
        },
        [](const Platform&, const Invocation&) { return true; }};
}

// Numbers the menu entries by their position in found and reads that number back from the chosen
// text. The result points into found, so the caller must not change or destroy the vector while it
// uses the record.
util::Result<const VarnProcess*> chooseVarnRuntime(Platform& platform,
                                                   std::vector<VarnProcess>& found,
                                                   const Runtimes& detected) {
    if (!detected) {
        return tl::unexpected(detected.error());
    }
    found = *detected;
    if (found.empty()) {
        return util::Fail("No Varn runtime running");
    }
    std::vector<std::string> options;
    // The position comes first because the answer is parsed from there. The home is text from
    // outside this function, so its control characters are escaped before they reach the terminal.
    for (std::size_t i = 0; i < found.size(); ++i) {
        options.push_back(fmt::format("{} | PID {} - Varn Home {}", i, found[i].Pid,
                                      util::EscapeControls(found[i].VarnHome)));
    }
    auto answer = prompt::Select(platform.Terminal,
                                 {.Message = "Varn Runtime? [use arrows and enter to select]",
                                  .Options = std::move(options),
                                  .Help = std::string(runtimeHelp),
                                  .Required = true});
    if (!answer) {
        return util::Fail("Can't read option Runtime");
    }
    // The answer "2 | PID 4711 - Varn Home /opt/varn" is cut at the bars, its first piece "2 " is
    // trimmed, and 2 is parsed. A bar inside the home does no harm, since the later pieces are not
    // read.
    const auto position =
        watcher::ParseTriggerInteger(util::Trim(util::Split(*answer, "|").front()));
    if (!position) {
        return util::Fail(fmt::format("Error parsing selection, {}", position.error()));
    }
    // Every option starts with its own position, so this holds unless the menu itself is wrong.
    if (*position < 0 || static_cast<std::size_t>(*position) >= found.size()) {
        return util::Fail(fmt::format("Error parsing selection, no runtime at {}", *position));
    }
    // The conversion to an unsigned index is sound because negative positions were refused above.
    const auto index = static_cast<std::size_t>(*position);
    return &found[index];
}

// Runs one round of three questions (kind, operator, value) per trigger. A failed prompt or a
// refused value ends the whole dialogue with an error instead of asking again, and the triggers
// gathered so far are dropped. checkPeriod is changed in place as rounds succeed, so after a
// failure it may already differ from what the caller passed.
util::Result<std::vector<watcher::TriggerSpec>> chooseTriggers(Platform& platform,
                                                               const VarnProcess& process,
                                                               const std::string& workDir,
                                                               std::int64_t& checkPeriod) {
    auto facilities = TriggerFacilitiesOf(platform);
    // The interactive command has no time limit to give a script trigger.
    const watcher::triggers::TriggerBinding binding{.Process = process,
                                                    .WorkDir = workDir,
                                                    .TimeLimit = std::chrono::seconds(0),
                                                    .Facilities = facilities};
    std::vector<watcher::TriggerSpec> triggers;
    for (std::size_t k = 1;; ++k) {
        // Built anew in each round, because the list is moved into the prompt and its last entry
        // depends on the round. Kinds without a label cannot be chosen here.
        std::vector<std::string> names;
        for (const watcher::triggers::TriggerKind& kind : watcher::triggers::TriggerKinds()) {
            if (!kind.MenuLabel.empty()) {
                names.emplace_back(kind.MenuLabel);
            }
        }
        // Without this entry in the first round, a successful return holds at least one trigger.
        if (k > 1) {
            names.emplace_back(doneName);
        }
        auto name =
            prompt::Select(platform.Terminal, {.Message = fmt::format("{}° Trigger name", k),
                                               .Options = std::move(names),
                                               .Required = true});
        if (!name) {
            return util::Fail("Can't read option Trigger names");
        }
        // Tested before the search for a kind, since this entry belongs to none.
        if (*name == doneName) {
            return triggers;
        }
        // Relies on the prompt returning one of the names offered: each remaining name is a kind's
        // label, so the search finds a kind before the pointer is used. Labels must be unique, as
        // a later kind with the same label would replace the earlier match.
        const watcher::triggers::TriggerKind* kind = nullptr;
        for (const watcher::triggers::TriggerKind& candidate : watcher::triggers::TriggerKinds()) {
            if (!candidate.MenuLabel.empty() && candidate.MenuLabel == *name) {
                kind = &candidate;
            }
        }
        // The operators come from the kind just chosen, so the kind has to be settled first.
        auto op =
            prompt::Select(platform.Terminal, {.Message = fmt::format("{}° Trigger operator", k),
                                               .Options = kind->Operators,
                                               .Required = true});
        if (!op) {
            return util::Fail("Can't read option Trigger operator");
        }
        auto typed = prompt::Input(
            platform.Terminal, {.Message = fmt::format("{}° Trigger value", k), .Required = true});
        if (!typed) {
            return util::Fail("Can't read option Trigger value");
        }
        const std::string value(util::Trim(*typed));

        auto spec = watcher::triggers::MakeTriggerSpec(*kind, *op, value);
        if (!spec) {
            return tl::unexpected(spec.error());
        }
        // Joins the kind's Name, not its menu label, with the operator and the trimmed value. It
        // has to be set before the period is fitted, which receives this text.
        spec->Written = fmt::format("{}{}{}", kind->Name, *op, value);
        // Built now for its description and its check period; the watch builds its own.
        auto trigger = watcher::triggers::BuildTrigger(*spec, binding);
        if (!trigger) {
            return tl::unexpected(trigger.error());
        }
        // Each round starts from the period the previous one left, so the final value has been
        // through the fitting for all the triggers in the order they were added.
        checkPeriod = watcher::FitCheckPeriod(checkPeriod, **trigger, spec->Written);
        echo(fmt::format("> {}\n", (*trigger)->ToString()));
        // Moved last, because building the trigger and fitting the period both read the spec. The
        // trigger itself is discarded at the end of the round.
        triggers.push_back(std::move(*spec));
    }
}

util::Result<std::string> chooseAction(Platform& platform) {
    auto answer = prompt::Input(
        platform.Terminal,
        {.Message = "Action script to run?", .Help = std::string(actionHelp), .Required = true});
    if (!answer) {
        return util::Fail("Can't read option Action");
    }
    return *answer;
}

util::Result<std::int64_t> chooseOcurrences(Platform& platform) {
    // The default is given as text and goes through the same parser as a typed number.
    auto answer = prompt::Input(
        platform.Terminal, {.Message = "Ocurrences (0=Forever)", .Default = "1", .Required = true});
    if (!answer) {
        return util::Fail("Can't read option ocurrences");
    }
    // An answer that is no integer gets the same message as a failed prompt; the parser's own
    // reason is not passed on.
    const auto number = watcher::ParseTriggerInteger(*answer);
    if (!number) {
        return util::Fail("Can't read option ocurrences");
    }
    return *number;
}

util::Result<bool> chooseDaemon(Platform& platform) {
    auto answer =
        prompt::Confirm(platform.Terminal, {.Message = "Run as Daemon?", .Default = false});
    // This tests whether the question could be answered, not what was answered: a "no" is a
    // successful result that holds false.
    if (!answer) {
        return util::Fail("Can't read option Daemon");
    }
    return *answer;
}

util::Result<optionsAnswer> chooseOptions(Platform& platform, const InteractiveOptions& options,
                                          std::vector<VarnProcess>& found,
                                          const Runtimes& runtimes) {
    optionsAnswer answers;
    // Set before the trigger questions, which take this field by reference and adjust it, so the
    // struct's own default of 30 does not count here.
    answers.checkPeriod = options.CheckPeriod;
    auto process = chooseVarnRuntime(platform, found, runtimes);
    if (!process) {
        return tl::unexpected(process.error());
    }
    // Stays valid because found is not touched again after the runtime question. The trigger
    // questions need this record, so the runtime has to be chosen first.
    answers.varnProcess = *process;
    util::log::Debug("Varn process selected {}, &{}", answers.varnProcess->Pid,
                     answers.varnProcess->ToValueString());

    auto triggers =
        chooseTriggers(platform, *answers.varnProcess, options.WorkDir, answers.checkPeriod);
    if (!triggers) {
        return tl::unexpected(triggers.error());
    }
    answers.triggers = std::move(*triggers);

    auto action = chooseAction(platform);
    if (!action) {
        return tl::unexpected(action.error());
    }
    answers.action = std::move(*action);

    auto occurrences = chooseOcurrences(platform);
    if (!occurrences) {
        return tl::unexpected(occurrences.error());
    }
    answers.occurrences = *occurrences;

    auto daemon = chooseDaemon(platform);
    if (!daemon) {
        return tl::unexpected(daemon.error());
    }
    answers.daemon = *daemon;
    return answers;
}

int doInteractive(Platform& platform, const Invocation& invocation,
                  const InteractiveOptions& options) {
    // Declared here, outside the answers, because the chosen record lives in it and is still read
    // when the watch starts.
    std::vector<VarnProcess> found;
    auto answers = chooseOptions(platform, options, found, DiscoveredRuntimes(invocation));
    // The fatal log ends the process, so the code below runs with answers present.
    if (!answers) {
        util::log::Fatal("{}", answers.error());
    }
    echo("\n");

    // The runtime is selected by its pid alone. The work directory comes from the command's
    // options and the debug flag from the global ones; fields not named here keep the request's
    // defaults.
    const watcher::WatchRequest request{.Select = {.Pid = answers->varnProcess->Pid},
                                        .Action = answers->action,
                                        .Triggers = std::move(answers->triggers),
                                        .CheckPeriod = answers->checkPeriod,
                                        .Occurrences = answers->occurrences,
                                        .WorkDir = options.WorkDir,
                                        .Daemon = answers->daemon,
                                        .Debug = invocation.Globals.Debug};
    // The record found by discovery is handed over along with the request, which itself holds no
    // more of the process than its pid.
    StartWatch(platform, request, *answers->varnProcess);
    return 0;
}

}  // namespace trevlin::cmd
