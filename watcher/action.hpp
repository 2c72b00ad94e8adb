// The action: the command line run when a trigger fires, and the report file that receives its
// output, as it arrives, behind a description of the watched process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/commandRunner.hpp"
#include "platform/files.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/watchContext.hpp"

namespace trevlin::watcher {

/// How one run of the action went.
struct ActionRun {
    /// Fails when the program could not start or ended with a failure status (also after it was
    /// stopped), with the platform's text.
    util::Result<void> Ran;
    platform::RunEnding Ending = platform::RunEnding::Ended;
    /// Whether what went to the sink ended with a line break (or nothing went).
    bool AtLineStart = true;
};

/// The runs of the action that one firing takes into its one report (RunIntoReport).
struct RunSeries {
    /// How many runs; 1 runs once, without a run header.
    std::int64_t Runs = 1;
    /// Called between two runs; returns false when the series must end there (a stop arrived
    /// while it waited). Needed when Runs is above 1.
    std::function<bool()> Gap;
    /// Reads the time of each run's header. Needed when Runs is above 1; outlives the call.
    platform::Clock* Clock = nullptr;
};

/// A report file written by RunIntoReport.
struct ActionReport {
    /// The path the report was written to; the wanted path when no file could be created.
    std::string Path;
    /// The file's name in the work directory (the last component of Path).
    std::string Name;
    /// The created file as it was while it was open; absent when none was created or it could not
    /// be told.
    std::optional<platform::EntryFacts> File;
    /// The run, or for a series of runs all of them in one: Ran fails naming every run that
    /// failed and the runs not started; Ending and AtLineStart are the last run's.
    ActionRun Run;
    /// The runs that were started.
    std::int64_t RunsDone = 0;
    /// True when the report file was created, everything meant for it was written and it was
    /// closed without error; the failure was logged otherwise.
    bool Written = false;
};

/// One action serves a whole watch. Used from one thread only. Its output is never held whole:
/// it goes to the report file (or the given sink) as the program writes it.
class Action {
public:
    /// The runner and the files facility must outlive the action.
    Action(platform::CommandRunner& runner, platform::Files& files);

    /// Returns the files facility the action writes its reports through.
    [[nodiscard]] platform::Files& FileSystem() const { return files; }

    /// The command line, placeholders already replaced by the builder.
    std::string Script;
    /// The directory report files are written to.
    std::string WorkDir = ".";
    /// WorkDir opened once (OpenWorkDir); when set, reports are created through it, and the
    /// path WorkDir is only what they are shown under. Owned by the caller, who keeps it open
    /// while the action may run; null: reports are created under the path WorkDir.
    platform::Directory* Dir = nullptr;
    /// The watched process described at the head of every report (null leaves the block out),
    /// and in whose mount namespace the action runs when ProgramMountNamespace says so. The
    /// record is owned by the caller and outlives the action.
    const processlocator::VarnProcess* VarnProcess = nullptr;
    /// The longest one run may take; zero means no limit. Past it the program's process group is
    /// ended (terminate, then kill 5 s later).
    std::chrono::seconds TimeLimit{0};
    /// Listened to while the action runs (the watch's stop signals); null: not listened to. The
    /// first request gives the program 10 s to finish, a second ends it at once (terminate, then
    /// kill 5 s later). The source must outlive the action.
    platform::StopRequests* Stop = nullptr;
    /// The most bytes of output one run may write; zero means no bound. Past it the rest is
    /// dropped, the program's process group is ended (terminate, then kill 5 s later), a line
    /// saying so ends the output and the run fails.
    std::uint64_t MaxOutput = 0;
    /// While the output streams, each time another 8 MiB has been written the free space of the
    /// work directory's file system is measured again: below this many bytes the run is ended as
    /// at MaxOutput, with its own line. Zero means no check.
    std::uint64_t MinFreeBytes = 0;
    /// The user of the watched runtime, whom the program serves (platform::RunRequest::AsUser:
    /// a tool run as root runs it as this user); absent: as this tool.
    std::optional<platform::UserIdentity> RunAs;

    /// Sets Script from the action text as written, with "<PID>" and "<WORKDIR>" filled in, and
    /// the words that Run starts: the text split at whitespace first and the placeholders filled
    /// in each word, so a work directory with a space stays one argument.
    void SetCommandLine(std::string_view text, std::string_view pid, std::string_view workDir);

    /// Runs the words set by SetCommandLine (or, when Script was set directly, Script split at
    /// runs of whitespace) once: no shell, PATH lookup for a bare name. Blocks until it ends,
    /// streaming its standard output and standard error together, in the order written, to sink.
    /// When the run was stopped or reached its time limit, a line saying so follows the output
    /// (on a line of its own) and a warning is logged.
    /// environment is set in the program's environment beside the inherited one.
    ActionRun Run(platform::OutputSink& sink,
                  std::vector<platform::EnvironmentVariable> environment = {});

    /// Runs the action with its output going into a new report file in WorkDir: the process block
    /// (if any), then the output as it arrives, then the end line of a stopped run. The file is
    /// called `name`, or, when that name is taken, the next free of name-1, name-2, ... (numbered
    /// before the extension); it is created with mode 0600, and nothing that existed before is
    /// ever written to. Failures to create, write or close it are logged at error level, once
    /// (a failed close as a failed write: the report may be incomplete); the action
    /// runs also when its report cannot be written, and its output is then dropped. The program's
    /// environment holds ContextEnvironment of context with the firing trigger's description and
    /// the report's path.
    /// closing, when given, returns text written after everything else, on a line of its own,
    /// before the report is closed; it is called once the run has ended.
    /// series asks for more runs into the same report, each headed by RunHeader and told its
    /// number in TREVLIN_RUN; the time limit applies to each. A run that was stopped ends the
    /// series, and so does a Gap that answers false; closing comes once, after the last run.
    ActionReport RunIntoReport(const std::string& name, const WatchContext& context = {},
                               const std::string& trigger = {},
                               const std::function<std::string(const ActionRun&)>& closing = {},
                               const RunSeries& series = {});

    /// Fails, naming the reason, when WorkDir is no directory this process can write to, or the
    /// program of the command line cannot be found or executed (by RunAs's user, when the action
    /// is to run as that user).
    [[nodiscard]] util::Result<void> CheckBeforeStart() const;

    /// Opens WorkDir, for Dir. Fails naming the directory and the reason.
    [[nodiscard]] util::Result<std::unique_ptr<platform::Directory>> OpenWorkDir() const;

    /// Returns the bytes this process may still write to the file system of WorkDir.
    [[nodiscard]] util::Result<std::uint64_t> FreeBytes() const;

    /// Returns the command line for a re-launched copy, which fills the placeholders again:
    /// Script, unless a filled-in value holds whitespace, so that Script would split into other
    /// words; then the text as written.
    [[nodiscard]] std::string ToArg() const;

    /// Returns the action text as given to SetCommandLine, placeholders unfilled; empty when
    /// Script was set directly.
    [[nodiscard]] const std::string& TextAsWritten() const { return textAsWritten; }

private:
    [[nodiscard]] platform::RunRequest request() const;
    /// Runs the runs of series into sink, counting the runs started in done; returns the one run,
    /// or all of them in one (ActionReport::Run).
    ActionRun runSeries(platform::OutputSink& sink, const WatchContext& context,
                        ActionFiring firing, const RunSeries& series, std::int64_t& done);

    std::string textAsWritten;
    std::vector<std::string> words;

    platform::CommandRunner& runner;
    platform::Files& files;
};

/// Returns the block that heads a report file: 16 lines and an empty one. The texts are written
/// with control characters escaped (util::EscapeControls).
[[nodiscard]] std::string FormatProcessReport(const processlocator::VarnProcess& process);

/// Returns the line that heads run number of runs: "[trevlin] Run 2 of 3 at 2024-01-31 23:59:59
/// UTC", with a line break.
[[nodiscard]] std::string RunHeader(std::int64_t number, std::int64_t runs,
                                    std::chrono::system_clock::time_point at);

/// Returns the line that ends the output of a run that did not end by itself, or empty text for
/// one that did. timeLimit is the limit that was reached, for a run that timed out.
[[nodiscard]] std::string EndLine(platform::RunEnding ending, std::chrono::seconds timeLimit);

/// Why the output of a run was cut, and so the line that ends it.
enum class OutputCut {
    None,
    Bound,      ///< the output reached Action::MaxOutput
    FreeSpace,  ///< the work directory's free space fell below Action::MinFreeBytes
};

/// Returns the line that ends the output of a run whose output was cut, naming the bound
/// (maxOutput) or the free space; empty text for None.
[[nodiscard]] std::string CutLine(OutputCut cut, std::uint64_t maxOutput);

}  // namespace trevlin::watcher
