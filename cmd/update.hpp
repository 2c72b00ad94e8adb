// The update command and the offer step of the automatic update offer.
#pragma once

#include "cmd/command.hpp"

namespace trevlin::cmd {

/// Returns the record and run function of `update` (alias `u`); it has no options of its own.
[[nodiscard]] CommandDefinition UpdateCommand();

/// The offer step, run by the root's pre-run hook after the debug step and before its empty line,
/// with the command being run. Decides whether to offer an update; may end the process after an
/// installed update.
void OfferUpdate(Platform& platform, const Invocation& invocation);

/// The run function of update. Ignores the invocation.
void doUpdate(Platform& platform, const Invocation& invocation);

}  // namespace trevlin::cmd
