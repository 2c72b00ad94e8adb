// The update command and the automatic update offer.
#include "cmd/update.hpp"

#include "util/log.hpp"

namespace trevlin::cmd {

CommandDefinition UpdateCommand() {
    return CommandDefinition{
        CommandInfo{"update", "u", "Update the tool to the latest version available", "",
                    "trevlin update"},
        [](Command&) {}, doUpdate};
}

void OfferUpdate(Platform& /*platform*/, const Invocation& /*invocation*/) {
    // No update service is wired in yet, so there is never an offer.
}

void doUpdate(Platform& /*platform*/, const Invocation& /*invocation*/) {
    util::log::Error("The update command is not available in this build.");
}

}  // namespace trevlin::cmd
