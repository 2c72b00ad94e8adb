// Building run requests from command lines, and the form of bounded output.
#include "platform/commandRunner.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace trevlin::platform {

RunRequest RequestForCommandLine(std::string_view commandLine, Capture capture) {
    RunRequest request;
    request.Args = util::SplitWhitespace(commandLine);
    request.Program = request.Args.front();
    request.Capture = capture;
    return request;
}

std::string WithLeftOutNote(std::string_view output, std::uint64_t leftOut) {
    std::string out(output);
    if (leftOut == 0) {
        return out;
    }
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += fmt::format("[{} more bytes of output left out]", leftOut);
    return out;
}

std::string RunEndText(const RunOutcome& outcome) {
    switch (outcome.Ending) {
        case RunEnding::NotStarted:
            return "not started";
        case RunEnding::NotPermitted:
            return "not permitted";
        case RunEnding::TimedOut:
            return "timed out";
        case RunEnding::Stopped:
            return "stopped";
        case RunEnding::Ended:
            break;
    }
    if (outcome.ExitStatus) {
        return fmt::format("exit {}", *outcome.ExitStatus);
    }
    if (outcome.Signal != 0) {
        return fmt::format("signal {}", outcome.Signal);
    }
    return outcome.Failure ? "failed" : "exit 0";
}

util::Result<std::string> CommandRunner::FindProgram(const std::string& program) const {
    return program;
}

}  // namespace trevlin::platform
