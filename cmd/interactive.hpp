// The interactive command: the same watch as `watch`, set up by questions on the terminal instead
// of options.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cmd/command.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/action.hpp"
#include "watcher/trigger.hpp"

namespace trevlin::cmd {

/// Returns the record, option set-up and run function of `interactive` (alias `i`).
[[nodiscard]] CommandDefinition InteractiveCommand();

/// The run function of interactive. Ignores the invocation's arguments. Asks the questions, then
/// builds and starts the watcher; every failure ends the process through the fatal log. Returns 0.
int doInteractive(Platform& platform, const Invocation& invocation);

/// The answers gathered before the watcher is built.
struct optionsAnswer {
    std::int64_t occurrences = 0;
    bool daemon = false;
    /// In the order they were added.
    std::vector<std::unique_ptr<watcher::Trigger>> triggers;
    /// Points into the discovery list that chooseOptions was given.
    const processlocator::VarnProcess* varnProcess = nullptr;
    std::unique_ptr<watcher::Action> action;
};

/// Asks the five questions in order (runtime, triggers, action, occurrences, daemon) and stops at
/// the first failure. found receives a copy of the runtimes of discovery (made now unless it was
/// made before); the answers refer to one of its records, so it must outlive them. May lower the
/// check period (time triggers).
[[nodiscard]] util::Result<optionsAnswer> chooseOptions(
    Platform& platform, std::vector<processlocator::VarnProcess>& found,
    const processlocator::SharedDiscovery& discovery = {});

/// Copies the runtimes of discovery into found (made now unless it was made before) and asks which
/// runtime to watch; returns the chosen record. Fails with "No Varn runtime running" before any
/// question when nothing was found.
[[nodiscard]] util::Result<const processlocator::VarnProcess*> chooseVarnRuntime(
    Platform& platform, std::vector<processlocator::VarnProcess>& found,
    const processlocator::SharedDiscovery& discovery = {});

/// Asks for triggers until "Done" (offered from the second on) and echoes each on standard output.
[[nodiscard]] util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> chooseTriggers(
    Platform& platform, const processlocator::VarnProcess& process);

/// Asks for the action's command line and returns the action with its placeholders filled.
[[nodiscard]] util::Result<std::unique_ptr<watcher::Action>> chooseAction(
    Platform& platform, const processlocator::VarnProcess& process);

/// Asks for the number of occurrences (empty: 1; 0: forever).
[[nodiscard]] util::Result<std::int64_t> chooseOcurrences(Platform& platform);

/// Asks whether to run as a daemon (empty: no).
[[nodiscard]] util::Result<bool> chooseDaemon(Platform& platform);

}  // namespace trevlin::cmd
