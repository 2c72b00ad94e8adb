// The watch command: its record, its options and its run function.
#pragma once

#include <string_view>

#include "cmd/command.hpp"

namespace trevlin::cmd {

/// The example text of the watch command, shown in its help.
extern const std::string_view WatchExample;

/// Returns the record, option set-up and run function of `watch` (alias `w`).
[[nodiscard]] CommandDefinition WatchCommand();

/// Adds --checkperiod and --workdir, which watch and interactive share, to command.
void AddSharedWatchOptions(Command& command);

/// The run function of watch. Ignores the invocation's arguments.
void doWatch(Platform& platform, const Invocation& invocation);

}  // namespace trevlin::cmd
