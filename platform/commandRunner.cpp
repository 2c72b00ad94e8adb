// Building run requests from command lines, and the form of bounded output.
#include "platform/commandRunner.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace trevlin::platform {

// The program's name stays in Args as argument zero, so "ls -l" gives Program "ls" and Args "ls",
// "-l". Taking the front relies on the split returning at least one piece.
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
    // Puts the note on a line of its own: "abc" with 5 left out becomes "abc", a line break, then
    // the note. Empty output gets no blank line first.
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    out += fmt::format("[{} more bytes of output left out]", leftOut);
    return out;
}

// The ending is looked at before the status and signal, so a run ended by its time limit reads
// "timed out" even if a signal is recorded too.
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
        case RunEnding::Cut:
            return "output cut";
        case RunEnding::Ended:
            break;
    }
    if (outcome.ExitStatus) {
        return fmt::format("exit {}", *outcome.ExitStatus);
    }
    if (outcome.Signal != 0) {
        return fmt::format("signal {}", outcome.Signal);
    }
    // With neither a status nor a signal recorded, only Failure tells success from failure.
    return outcome.Failure ? "failed" : "exit 0";
}

// The AWS_ prefix and the exact names are compared in their own case, the parts in either case.
bool IsSecretVariable(std::string_view name) {
    // Names kept exactly, for the sockets and files that stand for a session of this tool's user.
    constexpr std::string_view exact[] = {
        "CREDENTIALS_DIRECTORY",    "SSH_AUTH_SOCK",   "SSH_AGENT_PID",
        "GPG_AGENT_INFO",           "KRB5CCNAME",      "XAUTHORITY",
        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    };
    // Parts of a name that a secret's variable is commonly given; too many rather than too few.
    constexpr std::string_view parts[] = {
        "SECRET",     "TOKEN",   "PASSWORD", "PASSWD",  "PASSPHRASE",
        "CREDENTIAL", "PRIVATE", "APIKEY",   "API_KEY", "ACCESS_KEY",
    };
    if (name.starts_with("AWS_")) {
        return true;
    }
    for (const std::string_view e : exact) {
        if (name == e) {
            return true;
        }
    }
    // Only ASCII letters are changed, whatever the locale: "github_token" becomes "GITHUB_TOKEN"
    // and matches TOKEN.
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // A part counts anywhere in the name, so "TOKENIZER_PATH" is taken as secret as well.
    for (const std::string_view part : parts) {
        if (upper.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Succeeds for every name without a lookup; a runner that starts real files must override it to
// report a missing one.
util::Result<std::string> CommandRunner::FindProgram(const std::string& program) const {
    return program;
}

}  // namespace trevlin::platform
