// Running a program (usually the built trevlin binary) as a child and collecting its status and
// output, with a generous deadline after which a hung child is killed.
#pragma once

#include <spawn.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevlin::test {

struct RunOptions {
    /// Variables set (or replaced) in the child's environment, which otherwise is this process's.
    std::map<std::string, std::string> Env;
    /// Variables removed from the child's environment.
    std::vector<std::string> Unset;
    /// Written to the child's standard input, which is then closed.
    std::string Stdin;
    /// The child's working directory; empty means this process's.
    std::string WorkDir;
    /// After this the child's process group is killed and the result marked TimedOut. It bounds a
    /// hang only; no test should come near it.
    std::chrono::seconds Deadline{180};
};

struct RunResult {
    std::optional<int> ExitStatus;  ///< absent when the child was killed by a signal
    int Signal = 0;                 ///< the signal that ended the child, or 0
    bool TimedOut = false;
    std::string Out;  ///< everything the child wrote to standard output
    std::string Err;  ///< everything the child wrote to standard error
};

/// Starts program (a path, or a bare name looked up on PATH) with args (argument zero excluded)
/// in a process group of its own, feeds it Stdin, collects both output streams and waits for it.
/// Blocks until the child has ended and has been reaped. A child that cannot be started gives
/// exit status 127 and the reason on Err.
[[nodiscard]] RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options = {});

/// Runs the built trevlin binary with args.
[[nodiscard]] RunResult RunTrevlin(const std::vector<std::string>& args,
                                   const RunOptions& options = {});

/// This process's environment with options.Env set and options.Unset removed, as "NAME=value".
/// NO_COLOR is always removed unless options.Env sets it.
[[nodiscard]] std::vector<std::string> ChildEnvironment(const RunOptions& options);

/// Pointers to the texts followed by a null pointer, as exec and spawn take them. The texts must
/// outlive the result.
[[nodiscard]] std::vector<char*> CStrings(std::vector<std::string>& texts);

/// Starts program (looked up on PATH when it has no "/") with args in a process group of its own,
/// with an empty signal mask, every signal at its default action, the environment that
/// ChildEnvironment makes and, when set, options.WorkDir. actions, which arrange the standard
/// streams, are used up. Sets pid and returns 0, or returns the error number of the failed start.
[[nodiscard]] int SpawnInOwnGroup(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options, posix_spawn_file_actions_t& actions,
                                  pid_t& pid);

/// Removes the colour escape sequences from log text, to make log lines easy to search.
[[nodiscard]] std::string StripColours(const std::string& text);

}  // namespace trevlin::test
