// The interactive command: the same watch as `watch`, set up by questions on the terminal instead
// of options.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/options.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::cmd {

/// Returns the record, option set-up and run function of `interactive` (alias `i`). The set-up
/// binds the options to one InteractiveOptions, which the run function receives.
[[nodiscard]] CommandDefinition InteractiveCommand();

/// The run function of interactive. Ignores the invocation's arguments. Asks the questions, then
/// fills the watch's request and starts it (StartWatch); every failure ends the process through the
/// fatal log. Returns 0.
int doInteractive(Platform& platform, const Invocation& invocation,
                  const InteractiveOptions& options);

/// The answers gathered before the watch's request is made.
struct optionsAnswer {
    std::int64_t occurrences = 0;
    bool daemon = false;
    /// In the order they were added.
    std::vector<watcher::TriggerSpec> triggers;
    /// The check period asked for, fitted to the triggers.
    std::int64_t checkPeriod = 30;
    /// Points into the discovery list that chooseOptions was given.
    const processlocator::VarnProcess* varnProcess = nullptr;
    /// The action's command line as typed, placeholders not yet filled.
    std::string action;
};

/// Asks the five questions in order (runtime, triggers, action, occurrences, daemon) and stops at
/// the first failure. found receives a copy of runtimes; the answers refer to one of its records,
/// so it must outlive them. The check period starts at the one of options and is fitted to each
/// trigger as it is added.
[[nodiscard]] util::Result<optionsAnswer> chooseOptions(
    Platform& platform, const InteractiveOptions& options,
    std::vector<processlocator::VarnProcess>& found, const Runtimes& runtimes);

/// Copies runtimes into found and asks which runtime to watch; returns the chosen record. Fails
/// with discovery's error, or with "No Varn runtime running" before any question when nothing was
/// found.
[[nodiscard]] util::Result<const processlocator::VarnProcess*> chooseVarnRuntime(
    Platform& platform, std::vector<processlocator::VarnProcess>& found, const Runtimes& runtimes);

/// Asks for triggers until "Done" (offered from the second on) and echoes each on standard output.
/// The menu offers the kinds of watcher::TriggerKinds that have a menu label. Each trigger is
/// built against process (script triggers with workDir) for its description, and checkPeriod is
/// fitted to it as it is added (watcher::FitCheckPeriod, the change logged before the echo).
/// Returns the specs, in order; fails with the kind's refusal of a value.
[[nodiscard]] util::Result<std::vector<watcher::TriggerSpec>> chooseTriggers(
    Platform& platform, const processlocator::VarnProcess& process, const std::string& workDir,
    std::int64_t& checkPeriod);

/// Asks for the action's command line and returns it as typed.
[[nodiscard]] util::Result<std::string> chooseAction(Platform& platform);

/// Asks for the number of occurrences (empty: 1; 0: forever).
[[nodiscard]] util::Result<std::int64_t> chooseOcurrences(Platform& platform);

/// Asks whether to run as a daemon (empty: no).
[[nodiscard]] util::Result<bool> chooseDaemon(Platform& platform);

}  // namespace trevlin::cmd
