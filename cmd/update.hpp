// The update command and the offer step of the automatic update offer.
#pragma once

#include <string>
#include <string_view>

#include "cmd/command.hpp"
#include "util/result.hpp"

namespace trevlin::cmd {

/// What a build without self-update says where its updates come from: the one line of `update`
/// and the line after the version of `--version`.
constexpr std::string_view PackagedUpdateNote =
    "Updates of this build come from the system's package manager.";

/// Returns the record and run function of `update` (alias `u`); it has no options of its own.
[[nodiscard]] CommandDefinition UpdateCommand();

/// Returns whether the offer is made for the invocation: unless the build has no self-update,
/// --script is set, the command is update or help, or this process is a detached copy
/// (Daemonizer::IsDetachedCopy: TREVLIN_DAEMON is exactly "1").
[[nodiscard]] bool UpdateOffered(const Platform& platform, const Invocation& invocation);

/// The offer step, run by the root's pre-run hook after the debug and discovery steps and before
/// its empty line, with the command being run and the runtimes discovered for it. Makes the offer
/// when UpdateOffered. Ends the process with status 0 after an installed update; otherwise
/// returns and the command runs.
void OfferUpdate(Platform& platform, const Invocation& invocation);

/// The run function of update: checks and installs without asking; the invocation gives the
/// running version and the runtimes discovered for it (the command asks for them when the build
/// can update itself).
/// Returns 0 when the tool is up to date or was updated, 1 when it could not be updated (the
/// check failed, or the installation did). A build without self-update only logs
/// PackagedUpdateNote, asks nothing and returns 0.
int doUpdate(Platform& platform, const Invocation& invocation);

/// The automatic offer: checks the service for a newer release, asks on the terminal whether to
/// install it (default no) and installs it on yes. Returns whether a release was installed; the
/// error is the installation's. A failed check or prompt and a no are "not installed", no error.
/// Sends what command.Discovered holds about the runtimes (nothing when it is null). Blocks for the
/// check (at most its time-out) and for the answer.
[[nodiscard]] util::Result<bool> selfUpdate(Platform& platform, std::string_view currentVersion,
                                            std::string_view product, std::string_view client,
                                            const Invocation& command);

/// Returns the command text sent with the offer: the command's name, then " name=value" for each
/// option set on the command line, in the order given (sorted by name).
[[nodiscard]] std::string commandText(const Invocation& invocation);

}  // namespace trevlin::cmd
