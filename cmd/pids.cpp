// The pids command.
#include "cmd/pids.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::cmd {
namespace {

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

/// The records as one JSON array, the objects in their own layout (one member a line), separated
/// by commas; a member line starts with a tab and its key, so a shell can pick it out.
std::string jsonArray(const std::vector<processlocator::VarnProcess>& processes) {
    if (processes.empty()) {
        return "[]\n";
    }
    std::string out = "[\n";
    for (std::size_t i = 0; i < processes.size(); ++i) {
        out += processes[i].ToJSON();
        out += i + 1 < processes.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}

}  // namespace

CommandDefinition PidsCommand() {
    auto options = std::make_shared<PidsOptions>();
    return CommandDefinition{
        CommandInfo{"pids", "p", "Get process IDs (PIDs) for running Varn Runtime.",
                    "Get the process IDs (PIDs) for all the running Varn Runtime in the current "
                    "server.",
                    "trevlin pids"},
        [options](Command& command) {
            command.AddSwitch({.Long = "json",
                               .Help = "Print the runtimes as a JSON array and nothing else (exit "
                                       "status 1 when there is none)"},
                              options->Json);
        },
        [options](Platform& platform, const Invocation& invocation) {
            return doPids(platform, invocation, *options);
        },
        [](const Platform&, const Invocation&) { return true; }};
}

int doPids(Platform& /*platform*/, const Invocation& invocation, const PidsOptions& options) {
    const Runtimes processes = DiscoveredRuntimes(invocation);
    if (!processes) {
        util::log::Error("{}", processes.error());
        if (options.Json) {
            writeOut("[]\n");
            return 1;
        }
        return 0;
    }
    if (options.Json) {
        for (const processlocator::VarnProcess& process : *processes) {
            util::log::Debug("{}", process.ToValueString());
        }
        // One write: a reader never sees half an array.
        writeOut(jsonArray(*processes));
        return processes->empty() ? 1 : 0;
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
