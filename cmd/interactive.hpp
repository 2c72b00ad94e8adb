// The interactive command: its record, its options and its run function.
#pragma once

#include "cmd/command.hpp"

namespace trevlin::cmd {

/// Returns the record, option set-up and run function of `interactive` (alias `i`).
[[nodiscard]] CommandDefinition InteractiveCommand();

/// The run function of interactive. Ignores the invocation's arguments.
void doInteractive(Platform& platform, const Invocation& invocation);

}  // namespace trevlin::cmd
