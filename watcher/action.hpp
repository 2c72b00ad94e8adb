// The action: the command line run when a trigger fires, its captured output, and the report file
// that holds the output behind a description of the watched process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::platform {
class CommandRunner;
class Files;
}  // namespace trevlin::platform

namespace trevlin::watcher {

/// One action serves a whole watch; every Run replaces Output. Used from one thread only.
class Action {
public:
    /// The runner and the files facility must outlive the action.
    Action(platform::CommandRunner& runner, platform::Files& files);

    /// The command line, placeholders already replaced by the builder.
    std::string Script;
    /// Standard output and standard error of the last run, together, in the order written.
    std::string Output;
    /// The directory report files are written to.
    std::string WorkDir = ".";
    /// The watched process described at the head of every report; null leaves the block out.
    /// The record is owned by the caller and outlives the action.
    const processlocator::VarnProcess* VarnProcess = nullptr;

    /// Writes the report into a new file in WorkDir: the process block (if any), then Output. The
    /// file is called `name`, or, when that name is taken, the next free of name-1, name-2, ...
    /// (numbered before the extension); it is created with mode 0600, and nothing that existed
    /// before is ever written to. Returns the path written. Failures are logged at error level;
    /// when no file could be created the path of `name` is returned.
    std::string OutputToFile(const std::string& name);

    /// Sets Script from the action text as written, with "<PID>" and "<WORKDIR>" filled in, and
    /// the words that Run starts: the text split at whitespace first and the placeholders filled
    /// in each word, so a work directory with a space stays one argument.
    void SetCommandLine(std::string_view text, std::string_view pid, std::string_view workDir);

    /// Runs the words set by SetCommandLine (or, when Script was set directly, Script split at
    /// runs of whitespace) once: no shell, PATH lookup for a bare name. Blocks until the program
    /// ends. Output is replaced also when the run fails. Fails when the program cannot start or
    /// exits with a non-zero status, with the platform's text.
    [[nodiscard]] util::Result<void> Run();

    /// Returns the command line for a re-launched copy, which fills the placeholders again:
    /// Script, unless a filled-in value holds whitespace, so that Script would split into other
    /// words; then the text as written.
    [[nodiscard]] std::string ToArg() const;

private:
    std::string textAsWritten;
    std::vector<std::string> words;

    platform::CommandRunner& runner;
    platform::Files& files;
};

/// Returns the block that heads a report file: 16 lines and an empty one. The texts are written
/// with control characters escaped (util::EscapeControls).
[[nodiscard]] std::string FormatProcessReport(const processlocator::VarnProcess& process);

}  // namespace trevlin::watcher
