// The interactive command: record, options, the five questions and the start of the watch.
#include "cmd/interactive.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "cmd/common.hpp"
#include "cmd/options.hpp"
#include "cmd/watch.hpp"
#include "platform/terminal.hpp"
#include "processlocator/processlocator.hpp"
#include "util/log.hpp"
#include "util/prompt.hpp"
#include "util/text.hpp"
#include "watcher/triggerInterval.hpp"
#include "watcher/triggerScript.hpp"
#include "watcher/watcher.hpp"

namespace trevlin::cmd {
namespace {

using processlocator::VarnProcess;
using TriggerPtr = std::unique_ptr<watcher::Trigger>;

constexpr std::string_view runtimeHelp =
    "Choose the Varn runtime to work with. If there are Varn runtimes installed but not running, "
    "select the corresponding option.\nUse arrows to move and select an option with Enter key";
constexpr std::string_view actionHelp =
    "Specify the script to run when the triggers conditions are met.";
constexpr std::string_view doneName = "Done";

using Builder = util::Result<TriggerPtr> (*)(Platform&, std::string_view, std::string_view,
                                             const VarnProcess&);

/// The kinds offered, in the order of the menu, with the operators offered for each. A null
/// builder marks the script trigger, which is made here.
struct TriggerKind {
    std::string_view Name;
    std::vector<std::string> Operators;
    Builder Build;
};

const std::array<TriggerKind, 6>& triggerKinds() {
    static const std::array<TriggerKind, 6> kinds = {{
        {"Heap Usage (%)", {">", "<"}, buildHeapTrigger},
        {"CPU Usage (%)", {">", "<"}, buildCPUTrigger},
        {"Thread Count", {">", "<"}, buildThreadsTrigger},
        {"Time (seconds)", {"="}, buildTimeTrigger},
        {"Script", {"="}, nullptr},
        {"Connections Count", {">", "<"}, buildConnectionsTrigger},
    }};
    return kinds;
}

bool isTimeKind(const TriggerKind& kind) { return kind.Build == &buildTimeTrigger; }

/// Applies the check-period rule of a new time trigger: its interval, in whole seconds, lowers the
/// check period when shorter. (The builder has already refused intervals under one second.)
void lowerCheckPeriod(const watcher::Trigger& trigger, std::string_view value) {
    const auto* interval = dynamic_cast<const watcher::IntervalTrigger*>(&trigger);
    if (interval == nullptr) {
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(interval->Interval).count();
    if (Options.CheckPeriod > seconds) {
        Options.CheckPeriod = seconds;
        util::log::Warn("Check Period changed to {} cause of trigger time={}", Options.CheckPeriod,
                        value);
    }
}

/// Writes one line of the command's own output, in order with the prompts drawn meanwhile.
void echo(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

CommandDefinition InteractiveCommand() {
    const std::string description =
        "Start the watch process for the selected Varn Runtime process (PID).";
    return CommandDefinition{
        CommandInfo{"interactive", "i", description, description, "trevlin interactive"},
        AddSharedWatchOptions, doInteractive};
}

util::Result<const VarnProcess*> chooseVarnRuntime(
    Platform& platform, std::vector<VarnProcess>& found,
    const processlocator::SharedDiscovery& discovery) {
    const auto& detected =
        discovery.Runtimes(platform.Processes, platform.Host, platform.Files, platform.Runner);
    if (!detected) {
        return tl::unexpected(detected.error());
    }
    found = *detected;
    if (found.empty()) {
        return util::Fail("No Varn runtime running");
    }
    std::vector<std::string> options;
    for (std::size_t i = 0; i < found.size(); ++i) {
        options.push_back(fmt::format("{} | PID {} - Varn Home {}", i, found[i].Pid,
                                      util::EscapeControls(found[i].VarnHome)));
    }
    auto answer = util::prompt::Select(platform.Terminal,
                                       {.Message = "Varn Runtime? [use arrows and enter to select]",
                                        .Options = std::move(options),
                                        .Help = std::string(runtimeHelp),
                                        .Required = true});
    if (!answer) {
        return util::Fail("Can't read option Runtime");
    }
    const auto position = parseTriggerInteger(util::Trim(util::Split(*answer, "|").front()));
    if (!position) {
        return util::Fail(fmt::format("Error parsing selection, {}", position.error()));
    }
    // Every option starts with its own position, so this holds unless the menu itself is wrong.
    if (*position < 0 || static_cast<std::size_t>(*position) >= found.size()) {
        return util::Fail(fmt::format("Error parsing selection, no runtime at {}", *position));
    }
    const auto index = static_cast<std::size_t>(*position);
    return &found[index];
}

util::Result<std::vector<TriggerPtr>> chooseTriggers(Platform& platform,
                                                     const VarnProcess& process) {
    std::vector<TriggerPtr> triggers;
    for (std::size_t k = 1;; ++k) {
        std::vector<std::string> names;
        for (const auto& kind : triggerKinds()) {
            names.emplace_back(kind.Name);
        }
        if (k > 1) {
            names.emplace_back(doneName);
        }
        auto name =
            util::prompt::Select(platform.Terminal, {.Message = fmt::format("{}° Trigger name", k),
                                                     .Options = std::move(names),
                                                     .Required = true});
        if (!name) {
            return util::Fail("Can't read option Trigger names");
        }
        if (*name == doneName) {
            return triggers;
        }
        const TriggerKind* kind = nullptr;
        for (const auto& candidate : triggerKinds()) {
            if (candidate.Name == *name) {
                kind = &candidate;
            }
        }
        auto op = util::prompt::Select(platform.Terminal,
                                       {.Message = fmt::format("{}° Trigger operator", k),
                                        .Options = kind->Operators,
                                        .Required = true});
        if (!op) {
            return util::Fail("Can't read option Trigger operator");
        }
        auto typed = util::prompt::Input(
            platform.Terminal, {.Message = fmt::format("{}° Trigger value", k), .Required = true});
        if (!typed) {
            return util::Fail("Can't read option Trigger value");
        }
        const std::string value(util::Trim(*typed));

        TriggerPtr trigger;
        if (kind->Build == nullptr) {
            trigger = std::make_unique<watcher::ScriptTrigger>(platform.Runner, value,
                                                               Options.WorkDir, &process);
        } else {
            auto built = kind->Build(platform, *op, value, process);
            if (!built) {
                return tl::unexpected(built.error());
            }
            trigger = std::move(*built);
            if (isTimeKind(*kind)) {
                lowerCheckPeriod(*trigger, value);
            }
        }
        echo(fmt::format("> {}\n", trigger->ToString()));
        triggers.push_back(std::move(trigger));
    }
}

util::Result<std::unique_ptr<watcher::Action>> chooseAction(Platform& platform,
                                                            const VarnProcess& process) {
    auto answer = util::prompt::Input(
        platform.Terminal,
        {.Message = "Action script to run?", .Help = std::string(actionHelp), .Required = true});
    if (!answer) {
        return util::Fail("Can't read option Action");
    }
    auto action = std::make_unique<watcher::Action>(platform.Runner, platform.Files);
    action->SetCommandLine(*answer, process.StringPid(), Options.WorkDir);
    action->WorkDir = Options.WorkDir;
    action->VarnProcess = &process;
    return action;
}

util::Result<std::int64_t> chooseOcurrences(Platform& platform) {
    auto answer = util::prompt::Input(
        platform.Terminal, {.Message = "Ocurrences (0=Forever)", .Default = "1", .Required = true});
    if (!answer) {
        return util::Fail("Can't read option ocurrences");
    }
    const auto number = parseTriggerInteger(*answer);
    if (!number) {
        return util::Fail("Can't read option ocurrences");
    }
    return *number;
}

util::Result<bool> chooseDaemon(Platform& platform) {
    auto answer =
        util::prompt::Confirm(platform.Terminal, {.Message = "Run as Daemon?", .Default = false});
    if (!answer) {
        return util::Fail("Can't read option Daemon");
    }
    return *answer;
}

util::Result<optionsAnswer> chooseOptions(Platform& platform, std::vector<VarnProcess>& found,
                                          const processlocator::SharedDiscovery& discovery) {
    optionsAnswer answers;
    auto process = chooseVarnRuntime(platform, found, discovery);
    if (!process) {
        return tl::unexpected(process.error());
    }
    answers.varnProcess = *process;
    util::log::Debug("Varn process selected {}, &{}", answers.varnProcess->Pid,
                     answers.varnProcess->ToValueString());

    auto triggers = chooseTriggers(platform, *answers.varnProcess);
    if (!triggers) {
        return tl::unexpected(triggers.error());
    }
    answers.triggers = std::move(*triggers);

    auto action = chooseAction(platform, *answers.varnProcess);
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

int doInteractive(Platform& platform, const Invocation& invocation) {
    std::vector<VarnProcess> found;
    auto answers = chooseOptions(platform, found, invocation.Discovery);
    if (!answers) {
        util::log::Fatal("{}", answers.error());
    }
    echo("\n");

    watcher::VarnProcessWatcher watch(platform.Events, platform.Daemonizer, platform.Clock,
                                      platform.Processes);
    watch.Triggers = std::move(answers->triggers);
    watch.Action = std::move(answers->action);
    watch.CheckPeriod = Options.CheckPeriod;
    watch.Recurrences = answers->occurrences;
    watch.VarnProcess = answers->varnProcess;
    watch.Daemon = answers->daemon;
    watch.Debug = Options.Debug;
    watch.WorkDir = Options.WorkDir;
    watch.Start();
    return 0;
}

}  // namespace trevlin::cmd
