// The Linux command runner: posix_spawn with a clean signal state and no inherited descriptors.
#pragma once

#include "platform/commandRunner.hpp"

namespace trevlin::platform {

/// Starts programs with posix_spawnp (bare name, PATH lookup) or posix_spawn (a name with "/").
/// The child gets /dev/null as standard input, the output pipe as standard output and/or standard
/// error, an empty signal mask, default dispositions for every signal, and no other descriptor of
/// this process. Run blocks until the child has ended and always reaps it. SIGCHLD must not be
/// set to SIG_IGN by the caller (the kernel would then reap the child before we can wait for it).
class LinuxCommandRunner final : public CommandRunner {
public:
    [[nodiscard]] RunOutcome Run(const RunRequest& request) override;
};

}  // namespace trevlin::platform
