// The Linux command runner.
#include "platform/linux/commandRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "platform/linux/fd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace trevlin::platform {
namespace {

/// The spawn attributes and file actions, destroyed together.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
};

/// A started child that is always reaped: Wait reaps it, and the destructor reaps it if Wait was
/// never reached (an early return), so no path leaves a zombie.
class Child {
public:
    explicit Child(pid_t started) : pid(started) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped) {
            (void)Wait();
        }
    }

    /// Blocks until the child has ended and returns its wait status, or the errno of waitpid.
    [[nodiscard]] util::Result<int> Wait() {
        int status = 0;
        const pid_t got = RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
        reaped = true;
        if (got == -1) {
            return tl::unexpected(util::SystemError("waiting for process", std::to_string(pid), errno));
        }
        return status;
    }

private:
    pid_t pid;
    bool reaped = false;
};

/// Moves a descriptor that landed on 0, 1 or 2 (when this process runs with a closed standard
/// stream) above them, so the child's dup2 onto 0-2 never meets itself and keeps close-on-exec.
util::Result<void> keepAboveStandardStreams(UniqueFd& fd) {
    if (fd.Get() > STDERR_FILENO) {
        return {};
    }
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved == -1) {
        return tl::unexpected(util::SystemError("duplicating", "the output pipe", errno));
    }
    fd.Reset(moved);
    return {};
}

util::Error startError(const std::string& program, int errnum) {
    return util::SystemError("starting", util::Quote(program), errnum);
}

util::Error exitError(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* description = ::sigdescr_np(sig);
        return util::Error{fmt::format("killed by signal {} ({})", sig,
                                       description != nullptr ? description : "unknown")};
    }
    return util::Error{fmt::format("exit status {}", WEXITSTATUS(status))};
}

}  // namespace

RunOutcome LinuxCommandRunner::Run(const RunRequest& request) {
    RunOutcome outcome;
    if (request.Program.empty()) {
        outcome.Failure = util::Error{"starting \"\" failed: empty program name", ENOENT};
        return outcome;
    }

    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) == -1) {
        outcome.Failure = util::SystemError("creating", "the output pipe", errno);
        return outcome;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    for (UniqueFd* fd : {&readEnd, &writeEnd}) {
        if (auto moved = keepAboveStandardStreams(*fd); !moved) {
            outcome.Failure = moved.error();
            return outcome;
        }
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.Capture == Capture::StandardErrorOnly) {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), STDERR_FILENO);
    // Descriptors that a library opened without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(request.Args.size() + 2);
    if (request.Args.empty()) {
        argv.push_back(const_cast<char*>(request.Program.c_str()));
    }
    for (const std::string& arg : request.Args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool hasDirectory = request.Program.find('/') != std::string::npos;
    // glibc reports a failed exec (not found, not executable) as the return value.
    const int spawnError =
        hasDirectory ? ::posix_spawn(&pid, request.Program.c_str(), &setup.actions, &setup.attr,
                                     argv.data(), environ)
                     : ::posix_spawnp(&pid, request.Program.c_str(), &setup.actions, &setup.attr,
                                      argv.data(), environ);
    if (spawnError != 0) {
        outcome.Failure = startError(request.Program, spawnError);
        return outcome;
    }
    Child child(pid);
    // Only the child may hold the write end now, so the read below ends when the child (and any
    // process it handed the pipe to) has closed it.
    writeEnd.Reset();

    std::optional<util::Error> readFailure;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got =
            RetryOnInterrupt([&] { return ::read(readEnd.Get(), buffer.data(), buffer.size()); });
        if (got == 0) {
            break;
        }
        if (got == -1) {
            readFailure = util::SystemError("reading the output of", util::Quote(request.Program),
                                            errno);
            break;
        }
        outcome.Output.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Closing first lets a child still writing see EPIPE instead of blocking our wait forever.
    readEnd.Reset();

    auto status = child.Wait();
    if (!status) {
        outcome.Failure = status.error();
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        outcome.Failure = exitError(*status);
    } else if (readFailure) {
        outcome.Failure = readFailure;
    }
    return outcome;
}

}  // namespace trevlin::platform
