// The action: the command line run when a trigger fires, and the report file that receives its
// output, as it arrives, behind a description of the watched process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/commandRunner.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::platform {
class Files;
}  // namespace trevlin::platform

namespace trevlin::watcher {

/// How one run of the action went.
struct ActionRun {
    /// Fails when the program could not start or ended with a failure status (also after it was
    /// stopped), with the platform's text.
    util::Result<void> Ran;
    platform::RunEnding Ending = platform::RunEnding::Ended;
};

/// A report file written by RunIntoReport.
struct ActionReport {
    /// The report's path, also when it could not be written.
    std::string Path;
    ActionRun Run;
};

/// One action serves a whole watch. Used from one thread only. Its output is never held whole:
/// it goes to the report file (or the given sink) as the program writes it.
class Action {
public:
    /// The runner and the files facility must outlive the action.
    Action(platform::CommandRunner& runner, platform::Files& files);

    /// The command line, placeholders already replaced by the builder.
    std::string Script;
    /// The directory report files are written to.
    std::string WorkDir = ".";
    /// The watched process described at the head of every report; null leaves the block out.
    /// The record is owned by the caller and outlives the action.
    const processlocator::VarnProcess* VarnProcess = nullptr;
    /// The longest one run may take; zero means no limit. Past it the program's process group is
    /// ended (terminate, then kill 5 s later).
    std::chrono::seconds TimeLimit{0};
    /// Listened to while the action runs (the watch's stop signals); null: not listened to. The
    /// first request gives the program 10 s to finish, a second ends it at once (terminate, then
    /// kill 5 s later). The source must outlive the action.
    platform::StopRequests* Stop = nullptr;

    /// Runs Script once (split at runs of whitespace, no shell, PATH lookup for a bare name) and
    /// blocks until it ends, streaming its standard output and standard error together, in the
    /// order written, to sink. When the run was stopped or reached its time limit, a line saying
    /// so follows the output (on a line of its own) and a warning is logged.
    ActionRun Run(platform::OutputSink& sink);

    /// Runs the action with its output going into the report file `name` in WorkDir: the file is
    /// created (mode 0600 when missing, emptied when it exists), then the process block (if any)
    /// is written, then the output as it arrives, then the end line of a stopped run. Failures to
    /// open or write are logged at error level, once; the action runs also when its report cannot
    /// be written, and its output is then dropped.
    ActionReport RunIntoReport(const std::string& name);

    /// Returns Script unchanged.
    [[nodiscard]] std::string ToArg() const;

private:
    platform::CommandRunner& runner;
    platform::Files& files;
};

/// Returns the block that heads a report file: 16 lines and an empty one.
[[nodiscard]] std::string FormatProcessReport(const processlocator::VarnProcess& process);

/// Returns the line that ends the output of a run that did not end by itself, or empty text for
/// one that did. timeLimit is the limit that was reached, for a run that timed out.
[[nodiscard]] std::string EndLine(platform::RunEnding ending, std::chrono::seconds timeLimit);

}  // namespace trevlin::watcher
