// Starting a program and capturing its output: used by the action, the script trigger, the JDK
// tool and the Java version query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

enum class Capture {
    Combined,           ///< standard output and standard error into one buffer, in the order written
    StandardErrorOnly,  ///< standard error captured, standard output discarded
};

struct RunRequest {
    /// The program: a bare name is looked up on PATH, a name with a "/" is used as it is.
    std::string Program;
    /// The whole argument list, argument zero (the program's own name) first.
    std::vector<std::string> Args;
    platform::Capture Capture = platform::Capture::Combined;
};

struct RunOutcome {
    /// What the child wrote, also when it failed.
    std::string Output;
    /// Absent when the program ran and exited with status 0; otherwise why it failed (could not
    /// start, non-zero exit status, killed by a signal), in the platform's words.
    std::optional<util::Error> Failure;
};

/// Returns the request for a command line: split at every run of whitespace (as "\s+" splits),
/// the first word is the program and argument zero. Leading whitespace gives an empty program
/// (which cannot start), trailing whitespace an empty last argument; nothing else is interpreted.
[[nodiscard]] RunRequest RequestForCommandLine(std::string_view commandLine,
                                               Capture capture = Capture::Combined);

/// Runs programs directly (no shell) with the tool's environment and current directory, standard
/// input from /dev/null, and waits without a time limit. Blocks the caller.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    [[nodiscard]] virtual RunOutcome Run(const RunRequest& request) = 0;
};

}  // namespace trevlin::platform
