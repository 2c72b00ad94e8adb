// The Linux command runner: fork and exec with a clean signal state, no inherited descriptors, a
// process group per child and, when asked, another user's identity.
#pragma once

#include "platform/commandRunner.hpp"

namespace trevlin::platform {

/// Starts programs with fork and execve (a bare name is looked up on PATH first, as execvp
/// would, but without its shell fallback). The child leads a new process group and gets
/// /dev/null as standard input, the output pipe as standard output and/or standard error, an
/// empty signal mask, default dispositions for every signal, and no other descriptor of this
/// process; it takes the requested identity (supplementary groups, group, then user) before
/// exec. Between fork and exec the child makes async-signal-safe calls only, so Run may be
/// called from several threads at once; everything it needs is prepared before the fork.
///
/// Waiting uses a descriptor on the child (pidfd), so the child stays unreaped, and its process
/// group id cannot be reused, for as long as the group may still be signalled. Once the child has
/// ended, output still arriving from its descendants is read for at most one second more; they are
/// then left running. A stop source with a wait handle (a descriptor) wakes the wait at once; any
/// other is asked every 100 ms. SIGCHLD must not be set to SIG_IGN by the caller (the kernel would
/// then reap the child before we can wait for it).
class LinuxCommandRunner final : public CommandRunner {
public:
    [[nodiscard]] RunOutcome Run(const RunRequest& request) override;
    /// Walks the candidates as Run does and answers the first regular file this process may
    /// execute (effective ids); fails naming the program and the reason of the last candidate
    /// ("not found on PATH" for a bare name that no directory holds).
    [[nodiscard]] util::Result<std::string> FindProgram(const std::string& program) const override;
    /// Asks the system's test(1), run as that user the way Run would run program, whether the user
    /// may execute the file found; when that test cannot be run, answers the file found.
    [[nodiscard]] util::Result<std::string> FindProgramAs(
        const std::string& program, const std::optional<UserIdentity>& asUser) override;
    /// The first candidate of the search path that is a regular file with an execute bit, as
    /// this process sees it.
    [[nodiscard]] std::optional<ProgramFile> Locate(const std::string& program) override;
};

}  // namespace trevlin::platform
