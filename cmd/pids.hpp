// The pids command: lists the running Varn Runtime processes.
#pragma once

#include "cmd/command.hpp"

namespace trevlin::cmd {

/// Returns the record and run function of `pids` (alias `p`); it has no options of its own.
[[nodiscard]] CommandDefinition PidsCommand();

/// The run function of pids: prints "<pid> <version> <home>" for every runtime process that
/// the invocation's discovery finds (made now unless the update offer made it already), in
/// discovery order, after logging each record at debug level. A discovery error is logged at
/// error level and nothing is printed. Positional arguments are ignored. Returns 0.
int doPids(Platform& platform, const Invocation& invocation);

}  // namespace trevlin::cmd
