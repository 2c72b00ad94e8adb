// Running a child program for tests.
#include "tests/support/runProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>

// Runs a child program for the tests and collects its output and how it ended. RunProgram joins
// three pipes to the child, SpawnInOwnGroup starts it with the argument and environment arrays
// built here, and a poll loop then feeds its input and gathers both output streams until they
// close, the child ends or the deadline passes. The parent's copies of the child's pipe ends must
// be closed before that loop, or end of file would never arrive. The child is reaped before its
// status is decoded.
extern char** environ;

namespace trevlin::test {
namespace {

// A value of -1 means "not open": closeFd skips it and poll ignores it, so the loop can pass all
// three ends whatever their state.
struct Pipe {
    int Read = -1;
    int Write = -1;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of the child. A child that inherited the write end
    // of its own input would never see end of file there. The copies made by dup2 do not carry the
    // flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    return {fds[0], fds[1]};
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without "=" makes find return npos, so the whole text counts as the name.
        const std::string name = text.substr(0, text.find('='));
        // The tests expect the coloured log, whatever the environment they run in says.
        bool drop = options.Env.count(name) > 0 || name == "NO_COLOR";
        for (const std::string& unset : options.Unset) {
            drop = drop || unset == name;
        }
        if (!drop) {
            env.push_back(text);
        }
    }
    // Added last, so a name in both Env and Unset ends up set. The inherited entry was dropped
    // above, so no name appears twice.
    for (const auto& [name, value] : options.Env) {
        env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

int SpawnInOwnGroup(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options, posix_spawn_file_actions_t& actions, pid_t& pid) {
    if (!options.WorkDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.WorkDir.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // Argument zero is the program exactly as the caller gave it, before any lookup on PATH.
    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = ChildEnvironment(options);
    std::vector<char*> argv = CStrings(argTexts);
    std::vector<char*> envp = CStrings(envTexts);
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    // Released whether or not the start succeeded, so a caller must not destroy actions again.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult result;
    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.Write, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = SpawnInOwnGroup(program, args, options, actions, pid);
    closeFd(in.Read);
    closeFd(out.Write);
    closeFd(err.Write);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) {
        closeFd(in.Write);
        closeFd(out.Read);
        closeFd(err.Read);
        result.ExitStatus = 127;
        result.Err = "starting " + program + " failed: " + std::strerror(spawned);
        return result;
    }

    // A child that does not read its input must not block us: write without blocking.
    fcntl(in.Write, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With nothing to send, closing now gives the child end of file at once; the write branch
    // below would otherwise have no bytes to offer.
    if (options.Stdin.empty()) {
        closeFd(in.Write);
    }
    const auto deadline = std::chrono::steady_clock::now() + options.Deadline;
    std::array<char, 65536> buffer{};
    int status = 0;
    bool reaped = false;
    // Once the child has ended, whatever it wrote is already in the pipes: drain that and stop,
    // even if a grandchild it left behind still holds the pipes open.
    while (out.Read >= 0 || err.Read >= 0 || in.Write >= 0) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            closeFd(in.Write);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.TimedOut = true;
            // The negative pid addresses the whole process group, whose id equals the child's pid,
            // so its descendants in that group die too.
            kill(-pid, SIGKILL);
            break;
        }
        std::array<pollfd, 3> fds{
            {{out.Read, POLLIN, 0}, {err.Read, POLLIN, 0}, {in.Write, POLLOUT, 0}}};
        // The child's end does not wake poll, so the wait is capped to let waitpid run again: 5000
        // ms left waits 100, 40 ms left waits 40. After reaping, 0 takes just what is ready.
        const int waitMs = reaped ? 0 : static_cast<int>(std::min<long long>(left.count(), 100));
        const int ready = poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (reaped && ready == 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out.Read : err.Read;
            std::string& sink = i == 0 ? result.Out : result.Err;
            if (fd >= 0 &&
                (fds[static_cast<std::size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n > 0) {
                    sink.append(buffer.data(), static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    closeFd(fd);
                }
            }
        }
        if (in.Write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n =
                write(in.Write, options.Stdin.data() + written, options.Stdin.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // A full pipe (EAGAIN) or a signal keeps the rest for a later pass. Closing after the
            // last byte is what tells the child its input is complete.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.Stdin.size()) {
                closeFd(in.Write);
            }
        }
    }
    closeFd(in.Write);
    closeFd(out.Read);
    closeFd(err.Read);

    // Both outputs may close before the child ends, and a timeout leaves the loop without reaping,
    // so wait here unless the loop already did.
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.Signal = WTERMSIG(status);
    }
    return result;
}

RunResult RunTrevlin(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(TREVLIN_BINARY, args, options);
}

std::string StripColours(const std::string& text) {
    // Matches ESC, "[", digits and semicolons, then "m", so ESC[1;31m and ESC[0m both vanish while
    // the text between them stays.
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

}  // namespace trevlin::test
