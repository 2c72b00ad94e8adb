// The interactive command: record, options and the run function.
#include "cmd/interactive.hpp"

#include "cmd/watch.hpp"
#include "util/log.hpp"

namespace trevlin::cmd {

CommandDefinition InteractiveCommand() {
    const std::string description =
        "Start the watch process for the selected Varn Runtime process (PID).";
    return CommandDefinition{
        CommandInfo{"interactive", "i", description, description, "trevlin interactive"},
        AddSharedWatchOptions, doInteractive};
}

void doInteractive(Platform& /*platform*/, const Invocation& /*invocation*/) {
    util::log::Error("The interactive command is not available in this build.");
}

}  // namespace trevlin::cmd
