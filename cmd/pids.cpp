// The pids command.
#include "cmd/pids.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::cmd {

CommandDefinition PidsCommand() {
    return CommandDefinition{
        CommandInfo{"pids", "p", "Get process IDs (PIDs) for running Varn Runtime.",
                    "Get the process IDs (PIDs) for all the running Varn Runtime in the current "
                    "server.",
                    "trevlin pids"},
        [](Command&) {}, doPids, [](const Platform&, const Invocation&) { return true; }};
}

int doPids(Platform& /*platform*/, const Invocation& invocation) {
    const Runtimes processes = DiscoveredRuntimes(invocation);
    if (!processes) {
        util::log::Error("{}", processes.error());
        return 0;
    }
    for (const processlocator::VarnProcess& process : *processes) {
        util::log::Debug("{}", process.ToValueString());
        // The version and the home come from another user's command line and files: escaped,
        // one line is always one runtime.
        fmt::print("{} {} {}\n", process.Pid, util::EscapeControls(process.VarnVersion),
                   util::EscapeControls(process.VarnHome));
        // Each line goes out before the next record is logged, also into a shared file or pipe.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace trevlin::cmd
