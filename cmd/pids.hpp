// The pids command: lists the running Varn Runtime processes.
#pragma once

#include "cmd/command.hpp"

namespace trevlin::cmd {

/// The options of `pids`.
struct PidsOptions {
    bool Json = false;  ///< --json: the records as one JSON array, nothing else on standard output
};

/// Returns the record and run function of `pids` (alias `p`), with its one option `--json`.
[[nodiscard]] CommandDefinition PidsCommand();

/// The run function of pids: prints "<pid> <version> <home>" for every runtime process that
/// the invocation's discovery finds (made now unless the update offer made it already), in
/// discovery order, after logging each record at debug level. A discovery error is logged at
/// error level and nothing is printed. Positional arguments are ignored. Returns 0.
///
/// With Json, prints instead one JSON array of the records' JSON objects (every field of the
/// record, under its JSON key, in field order; "[]" when there is none) and returns 1 when there
/// is no runtime or discovery failed. The root then writes nothing else to standard output (see
/// PlainOutput).
int doPids(Platform& platform, const Invocation& invocation, const PidsOptions& options = {});

}  // namespace trevlin::cmd
