// Starting a program and collecting its output: used by the action, the script trigger, the JDK
// tool and the Java version query. Every program runs in a process group of its own, so that
// ending it ends what it started too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/identity.hpp"
#include "platform/openedProgram.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

enum class Capture {
    Combined,           ///< standard output and standard error together, in the order written
    StandardErrorOnly,  ///< standard error captured, standard output discarded
};

/// Receives a program's output piece by piece as it arrives, instead of it being held in memory.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    /// Takes the next piece (never empty). Called on the thread that called Run. A sink that can no
    /// longer store output deals with that itself; the program keeps running and its output keeps
    /// being read.
    virtual void Write(std::string_view bytes) = 0;
};

/// Where a running program learns that the caller was asked to stop (the watch's stop signals).
class StopRequests {
public:
    virtual ~StopRequests() = default;
    /// Takes the stop requests that arrived since the last call and returns how many; never
    /// blocks. A request taken here is not lost to its owner: the owner still learns of it later.
    [[nodiscard]] virtual int TakeStopRequests() = 0;
    /// Returns a platform handle that becomes ready to read when a stop request may have
    /// arrived, for the runner to wait on; -1 (the default) when there is none, and the runner
    /// then asks TakeStopRequests at short intervals.
    [[nodiscard]] virtual int WaitHandle() const { return -1; }
};

/// One variable of a program's environment beside the inherited ones.
struct EnvironmentVariable {
    std::string Name;
    /// The value; absent removes the variable from what the program inherits.
    std::optional<std::string> Value;

    bool operator==(const EnvironmentVariable&) const = default;
};

struct RunRequest {
    RunRequest() = default;
    /// A request with every limit and option at its default.
    RunRequest(std::string program, std::vector<std::string> args,
               platform::Capture capture = platform::Capture::Combined)
        : Program(std::move(program)), Args(std::move(args)), Capture(capture) {}

    /// The program: a bare name is looked up on PATH, a name with a "/" is used as it is.
    std::string Program;
    /// When set, this file is started and Program only names it in messages.
    std::shared_ptr<const OpenedProgram> Opened;
    /// The whole argument list, argument zero (the program's own name) first.
    std::vector<std::string> Args;
    platform::Capture Capture = platform::Capture::Combined;
    /// Set in (or, without a value, removed from) the environment the program inherits; a name
    /// listed here replaces the inherited variable of that name. The variables whose names start
    /// with AWS_ (the object store's keys and settings) are never inherited.
    std::vector<EnvironmentVariable> Environment;
    /// When set, nothing is inherited: the program's environment is PATH=/usr/bin:/bin, LC_ALL=C
    /// and HOME (the home of the user it runs as, from the password database; "/" when it has
    /// none), then Environment.
    bool MinimalEnvironment = false;
    /// The program's working directory; absent: this tool's.
    std::optional<std::string> WorkingDirectory;
    /// The program's file-creation mask; absent: this tool's.
    std::optional<unsigned> Umask;
    /// Nothing the program starts may outlive it: when this tool is root, the program runs as the
    /// first process of a new pid namespace, whose end ends every process in it. The program is
    /// also killed when the thread that called Run ends (this tool was stopped or died).
    bool Contained = false;

    /// The identity the program runs with. Absent, or with the user this tool runs as
    /// (effective), the program runs as this tool does. Otherwise the program takes the user, the
    /// group and exactly the supplementary groups given before it starts; when this tool cannot
    /// change identity (it is not root), nothing is started and the run ends NotPermitted.
    std::optional<UserIdentity> Identity;

    /// The longest the program may run; zero means no limit. When it passes, the program's process
    /// group is asked to terminate, then killed KillDelay later; the run ends TimedOut.
    std::chrono::milliseconds TimeLimit{0};

    /// Listened to while the program runs; null: stop requests are not listened to. After the
    /// first request the program has StopGrace to end by itself; after that, or at once on a
    /// second request, its process group is asked to terminate, then killed KillDelay later; the
    /// run ends Stopped. The source must outlive the call.
    StopRequests* Stop = nullptr;
    std::chrono::milliseconds StopGrace{std::chrono::seconds(10)};
    /// From the terminate request to the kill of the process group; zero kills at once, with no
    /// terminate request before.
    std::chrono::milliseconds KillDelay{std::chrono::seconds(5)};

    /// When set, the output goes to the sink as it arrives and RunOutcome::Output stays empty. The
    /// sink must outlive the call.
    OutputSink* Sink = nullptr;
    /// Without a sink: the most bytes of output kept in RunOutcome::Output; the rest is read and
    /// counted in RunOutcome::OutputLeftOut.
    std::size_t OutputLimit = std::numeric_limits<std::size_t>::max();
};

/// How a run ended.
enum class RunEnding {
    Ended,         ///< the program ended by itself (a failure status or signal is in Failure)
    NotStarted,    ///< the program could not be started; nothing ran (Failure says why)
    NotPermitted,  ///< the requested identity cannot be taken by this tool; nothing ran
    TimedOut,      ///< the time limit passed and the program's process group was ended
    Stopped,       ///< a stop request was followed and the program's process group was ended
};

struct RunOutcome {
    /// What the child wrote (up to the request's OutputLimit), also when it failed; empty when
    /// the request had a sink.
    std::string Output;
    /// Absent when the program ran and exited with status 0; otherwise why it failed (could not
    /// start, non-zero exit status, killed by a signal), in the platform's words.
    std::optional<util::Error> Failure;
    RunEnding Ending = RunEnding::Ended;
    /// The program's exit status when it exited by itself (0 included); absent otherwise.
    std::optional<int> ExitStatus{};
    /// The signal that ended the program, or 0.
    int Signal = 0;
    /// Bytes of output read but not kept because of the request's OutputLimit.
    std::uint64_t OutputLeftOut = 0;
    /// True when the program had ended but processes it started still held its output open: the
    /// run stopped reading after a short wait and left them running.
    bool OutputLeftOpen = false;
};

/// Returns the request for a command line: split at every run of whitespace (as "\s+" splits),
/// the first word is the program and argument zero. Leading whitespace gives an empty program
/// (which cannot start), trailing whitespace an empty last argument; nothing else is interpreted.
[[nodiscard]] RunRequest RequestForCommandLine(std::string_view commandLine,
                                               Capture capture = Capture::Combined);

/// Returns how a run ended, in a few words: "exit 3", "signal 9", "timed out", "stopped" or "not
/// started".
[[nodiscard]] std::string RunEndText(const RunOutcome& outcome);

/// Returns output followed, when leftOut is not zero, by a line telling how many bytes were left
/// out: the form in which bounded output is logged.
[[nodiscard]] std::string WithLeftOutNote(std::string_view output, std::uint64_t leftOut);

/// Runs programs directly (no shell) with the tool's environment and current directory, standard
/// input from /dev/null, each in a process group of its own. Run blocks the caller until the
/// program has ended (or was ended by the request's limits) and always reaps it. Run may be called
/// from several threads at once.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    [[nodiscard]] virtual RunOutcome Run(const RunRequest& request) = 0;
    /// Returns the file Run would start for program (looked up as Run looks it up), or why none
    /// can be started: not found, not a regular file, not executable by this tool. A later Run
    /// may still fail (the file can change meanwhile). This default, for runners that start
    /// nothing real, answers program itself.
    [[nodiscard]] virtual util::Result<std::string> FindProgram(const std::string& program) const;

    /// The file that Run would start for program: the search path walked as Run walks it, symbolic
    /// links followed. None when that is not known (here, always), in which case programs can only
    /// be told apart by their words.
    [[nodiscard]] virtual std::optional<ProgramFile> Locate(const std::string& program) {
        (void)program;
        return std::nullopt;
    }
};

}  // namespace trevlin::platform
