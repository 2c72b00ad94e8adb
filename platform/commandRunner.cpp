// Building run requests from command lines.
#include "platform/commandRunner.hpp"

#include "util/text.hpp"

namespace trevlin::platform {

RunRequest RequestForCommandLine(std::string_view commandLine, Capture capture) {
    RunRequest request;
    request.Args = util::SplitWhitespace(commandLine);
    request.Program = request.Args.front();
    request.Capture = capture;
    return request;
}

}  // namespace trevlin::platform
