// The action: the command line run when a trigger fires, its captured output, and the report file
// that holds the output behind a description of the watched process.
#pragma once

#include <string>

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

    /// Writes the report file `name` into WorkDir: the process block (if any), then Output. The
    /// file is created with mode 0600 when missing and emptied when it exists. Failures are logged
    /// at error level; the path is returned in every case.
    std::string OutputToFile(const std::string& name);

    /// Runs Script once (split at runs of whitespace, no shell, PATH lookup for a bare name) and
    /// blocks until it ends. Output is replaced also when the run fails. Fails when the program
    /// cannot start or exits with a non-zero status, with the platform's text.
    [[nodiscard]] util::Result<void> Run();

    /// Returns Script unchanged.
    [[nodiscard]] std::string ToArg() const;

private:
    platform::CommandRunner& runner;
    platform::Files& files;
};

/// Returns the block that heads a report file: 16 lines and an empty one.
[[nodiscard]] std::string FormatProcessReport(const processlocator::VarnProcess& process);

}  // namespace trevlin::watcher
