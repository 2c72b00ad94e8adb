// The Linux command runner: the child side between fork and exec, and the parent side that feeds
// the output on, enforces the time limit and stop requests, and always reaps the child.
#include "platform/linux/commandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>

#include "platform/linux/fd.hpp"
#include "util/text.hpp"

extern char** environ;

namespace trevlin::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

/// How long output from an ended program's descendants is still read.
constexpr auto drainAfterEnd = std::chrono::seconds(1);
/// How often a stop source without a descriptor is asked.
constexpr auto stopPollInterval = std::chrono::milliseconds(100);
/// How often the child is looked at when the kernel gives no descriptor for it.
constexpr auto exitPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t readChunk = 65536;
/// Descriptors marked close-on-exec one by one when close_range is missing.
constexpr int fallbackDescriptorCount = 4096;

/// Where the child failed before its program could start, sent to the parent through a pipe that
/// exec closes.
enum class ChildStage : int { Setup = 1, Identity = 2, Exec = 3 };
struct ChildReport {
    ChildStage Stage;
    int Error;
};

/// Everything the child needs, made before fork: after fork in a program that may have other
/// threads, the child may not allocate or take locks.
struct ChildPlan {
    std::vector<std::string> Candidates;  ///< the paths to try, in order
    std::vector<const char*> CandidatePointers;
    std::vector<char*> Argv;
    char** Envp = nullptr;
    std::vector<std::string> EnvironmentTexts;  ///< "NAME=value", when the request changes any
    std::vector<char*> EnvironmentPointers;
    int Stdin = -1;
    int Stdout = -1;
    int Stderr = -1;
    int Report = -1;
    bool SwitchIdentity = false;
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;
};

[[noreturn]] void reportAndExit(int fd, ChildStage stage, int error) noexcept {
    const ChildReport report{stage, error};
    // Nothing can be done if this fails: the parent then sees a program that exited with 127.
    (void)!::write(fd, &report, sizeof report);
    ::_exit(127);
}

/// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
    // Every signal is still blocked (the parent blocked them around fork), so no handler of the
    // parent can run here while the dispositions go back to their defaults.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            // glibc refuses its own two reserved signals; exec resets their handlers anyway.
            (void)::sigaction(sig, &byDefault, nullptr);
        }
    }
    // A group of its own: ending the program's group ends what it started, and a terminal's
    // interrupt meant for this tool does not reach it behind our back.
    (void)::setpgid(0, 0);
    if (::dup2(plan.Stdin, STDIN_FILENO) == -1 || ::dup2(plan.Stdout, STDOUT_FILENO) == -1 ||
        ::dup2(plan.Stderr, STDERR_FILENO) == -1) {
        reportAndExit(plan.Report, ChildStage::Setup, errno);
    }
    if (plan.SwitchIdentity) {
        // The raw calls change this task alone: glibc's wrappers would try to change every thread
        // of the parent. Groups first, then the group, the user last (after it nothing else may
        // be changed).
        if (::syscall(SYS_setgroups, plan.Groups.size(), plan.Groups.data()) != 0 ||
            ::syscall(SYS_setresgid, plan.Gid, plan.Gid, plan.Gid) != 0 ||
            ::syscall(SYS_setresuid, plan.Uid, plan.Uid, plan.Uid) != 0) {
            reportAndExit(plan.Report, ChildStage::Identity, errno);
        }
    }
    // Descriptors a library opened without close-on-exec must not reach the program either; the
    // report pipe closes at exec too, which tells the parent that the program has started.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < fallbackDescriptorCount; ++fd) {
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The PATH walk of execvp, which itself is not async-signal-safe: go on after "not there" and
    // "not allowed", report "not allowed" if any directory said so.
    int error = ENOENT;
    bool denied = false;
    for (const char* path : plan.CandidatePointers) {
        ::execve(path, plan.Argv.data(), plan.Envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            reportAndExit(plan.Report, ChildStage::Exec, error);
        }
    }
    reportAndExit(plan.Report, ChildStage::Exec, denied ? EACCES : error);
}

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
            return tl::unexpected(
                util::SystemError("waiting for process", std::to_string(pid), errno));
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
        return tl::unexpected(util::SystemError("duplicating", "a descriptor for a child", errno));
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

/// The paths execvp would try for program, in order.
std::vector<std::string> candidatePaths(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = ::getenv("PATH");
    // glibc's default when PATH is unset.
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (const std::string& dir : util::Split(dirs, ":")) {
        // An empty entry is the current directory.
        out.push_back(dir.empty() ? program : dir + "/" + program);
    }
    return out;
}

int millisecondsUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
    if (when <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

/// Keeps the earliest of the deadlines offered.
class Earliest {
public:
    void Offer(std::optional<SteadyClock::time_point> when) {
        if (when && (!earliest || *when < *earliest)) {
            earliest = when;
        }
    }
    void OfferIn(std::chrono::milliseconds in, SteadyClock::time_point now) { Offer(now + in); }
    [[nodiscard]] int Timeout(SteadyClock::time_point now) const {
        return earliest ? millisecondsUntil(*earliest, now) : -1;
    }

private:
    std::optional<SteadyClock::time_point> earliest;
};

}  // namespace

util::Result<std::string> LinuxCommandRunner::FindProgram(const std::string& program) const {
    if (program.empty()) {
        return util::Fail("finding the program \"\" failed: empty program name", ENOENT);
    }
    int error = ENOENT;
    for (const std::string& candidate : candidatePaths(program)) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) {
            // As execve's walk: a candidate that is not there leaves the reason as it was.
            if (errno != ENOENT && errno != ENOTDIR) {
                error = errno;
            }
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
            continue;
        }
        if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) {
            error = errno;
            continue;
        }
        return candidate;
    }
    if (error == ENOENT && program.find('/') == std::string::npos) {
        return util::Fail(
            fmt::format("finding the program {} failed: not found on PATH", util::Quote(program)),
            ENOENT);
    }
    return tl::unexpected(util::SystemError("finding the program", util::Quote(program), error));
}

RunOutcome LinuxCommandRunner::Run(const RunRequest& request) {
    RunOutcome outcome;
    const auto notStarted = [&](util::Error error, RunEnding ending = RunEnding::NotStarted) {
        outcome.Ending = ending;
        outcome.Failure = std::move(error);
        return outcome;
    };
    if (request.Program.empty()) {
        return notStarted(util::Error{"starting \"\" failed: empty program name", ENOENT});
    }

    ChildPlan plan;
    if (request.Identity && request.Identity->Uid != ::geteuid()) {
        if (::geteuid() != 0) {
            return notStarted(
                util::Error{fmt::format("running {} as user {} failed: only root "
                                        "can run a program as another user",
                                        util::Quote(request.Program), request.Identity->Uid),
                            EPERM},
                RunEnding::NotPermitted);
        }
        plan.SwitchIdentity = true;
        plan.Uid = request.Identity->Uid;
        plan.Gid = request.Identity->Gid;
        plan.Groups.assign(request.Identity->Groups.begin(), request.Identity->Groups.end());
    }
    plan.Candidates = candidatePaths(request.Program);
    for (const std::string& candidate : plan.Candidates) {
        plan.CandidatePointers.push_back(candidate.c_str());
    }
    if (request.Args.empty()) {
        plan.Argv.push_back(const_cast<char*>(request.Program.c_str()));
    }
    for (const std::string& arg : request.Args) {
        plan.Argv.push_back(const_cast<char*>(arg.c_str()));
    }
    plan.Argv.push_back(nullptr);
    plan.Envp = environ;
    if (!request.Environment.empty()) {
        // Built here, before the fork: the inherited variables less those the request names,
        // then the request's own.
        const auto named = [&request](std::string_view entry) {
            const std::string_view name = entry.substr(0, entry.find('='));
            return std::any_of(request.Environment.begin(), request.Environment.end(),
                               [name](const EnvironmentVariable& v) { return v.Name == name; });
        };
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (!named(*entry)) {
                plan.EnvironmentTexts.emplace_back(*entry);
            }
        }
        for (const EnvironmentVariable& variable : request.Environment) {
            if (variable.Value) {
                plan.EnvironmentTexts.push_back(variable.Name + "=" + *variable.Value);
            }
        }
        for (std::string& text : plan.EnvironmentTexts) {
            plan.EnvironmentPointers.push_back(text.data());
        }
        plan.EnvironmentPointers.push_back(nullptr);
        plan.Envp = plan.EnvironmentPointers.data();
    }

    std::array<int, 2> outputEnds{-1, -1};
    if (::pipe2(outputEnds.data(), O_CLOEXEC) == -1) {
        return notStarted(util::SystemError("creating", "the output pipe", errno));
    }
    UniqueFd readEnd(outputEnds[0]);
    UniqueFd writeEnd(outputEnds[1]);
    std::array<int, 2> reportEnds{-1, -1};
    if (::pipe2(reportEnds.data(), O_CLOEXEC) == -1) {
        return notStarted(util::SystemError("creating", "the start report pipe", errno));
    }
    UniqueFd reportRead(reportEnds[0]);
    UniqueFd reportWrite(reportEnds[1]);
    UniqueFd devNull(RetryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!devNull.Valid()) {
        return notStarted(util::SystemError("opening", "/dev/null", errno));
    }
    for (UniqueFd* fd : {&readEnd, &writeEnd, &reportRead, &reportWrite, &devNull}) {
        if (auto moved = keepAboveStandardStreams(*fd); !moved) {
            return notStarted(moved.error());
        }
    }
    plan.Stdin = devNull.Get();
    plan.Stdout = request.Capture == Capture::StandardErrorOnly ? devNull.Get() : writeEnd.Get();
    plan.Stderr = writeEnd.Get();
    plan.Report = reportWrite.Get();

    // Blocked around fork so that no signal handler runs in the child before its dispositions
    // are reset; the mask is per thread, so other threads are not disturbed.
    sigset_t all;
    sigfillset(&all);
    sigset_t previousMask;
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    const pid_t pid = ::fork();
    if (pid == 0) {
        runChild(plan);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (pid < 0) {
        return notStarted(startError(request.Program, forkError));
    }
    Child child(pid);
    // Also from this side, so the group exists whichever of the two runs first; once the child
    // has started its program this fails harmlessly.
    (void)::setpgid(pid, pid);
    // Only the child may hold the write ends now, so the reads below see their end.
    writeEnd.Reset();
    reportWrite.Reset();
    devNull.Reset();

    ChildReport report{};
    const ssize_t reported =
        RetryOnInterrupt([&] { return ::read(reportRead.Get(), &report, sizeof report); });
    reportRead.Reset();
    if (reported == static_cast<ssize_t>(sizeof report)) {
        (void)child.Wait();
        switch (report.Stage) {
            case ChildStage::Identity:
                return notStarted(
                    util::SystemError(
                        fmt::format("taking the identity of user {} for", request.Identity->Uid),
                        util::Quote(request.Program), report.Error),
                    RunEnding::NotPermitted);
            case ChildStage::Setup:
                return notStarted(util::SystemError("setting up the standard streams of",
                                                    util::Quote(request.Program), report.Error));
            case ChildStage::Exec:
                break;
        }
        return notStarted(startError(request.Program, report.Error));
    }

    // Waiting on this descriptor tells that the child has ended without reaping it: while it is
    // unreaped its pid, which is also its process group's id, cannot be given to anyone else, so
    // signalling the group never reaches a stranger.
    // The raw call: glibc 2.36's declaration of pidfd_open lacks C linkage for C++.
    const UniqueFd childEnded(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto* pollableStop = dynamic_cast<PollableStopRequests*>(request.Stop);

    const auto started = SteadyClock::now();
    std::optional<SteadyClock::time_point> limitAt;
    if (request.TimeLimit.count() > 0) {
        limitAt = started + request.TimeLimit;
    }
    std::optional<SteadyClock::time_point> graceEnd;
    std::optional<SteadyClock::time_point> killAt;
    std::optional<SteadyClock::time_point> drainEnd;
    bool leaderEnded = false;
    bool terminating = false;
    bool killed = false;
    int stopRequests = 0;
    std::optional<util::Error> readFailure;
    std::vector<char> buffer(readChunk);

    const auto terminate = [&](RunEnding why, SteadyClock::time_point now) {
        (void)::kill(-pid, SIGTERM);
        terminating = true;
        killAt = now + request.KillDelay;
        outcome.Ending = why;
    };
    const auto deliver = [&](std::string_view bytes) {
        if (request.Sink != nullptr) {
            request.Sink->Write(bytes);
            return;
        }
        const std::size_t room =
            request.OutputLimit - std::min(request.OutputLimit, outcome.Output.size());
        const std::size_t kept = std::min(room, bytes.size());
        outcome.Output.append(bytes.substr(0, kept));
        outcome.OutputLeftOut += bytes.size() - kept;
    };

    for (;;) {
        auto now = SteadyClock::now();
        if (!leaderEnded && !terminating) {
            if (limitAt && now >= *limitAt) {
                terminate(RunEnding::TimedOut, now);
            } else if (graceEnd && now >= *graceEnd) {
                terminate(RunEnding::Stopped, now);
            }
        }
        if (terminating && !killed && now >= *killAt) {
            (void)::kill(-pid, SIGKILL);
            killed = true;
            if (drainEnd) {
                drainEnd = std::max(*drainEnd, now + drainAfterEnd);
            }
        }
        if (leaderEnded && !readEnd.Valid()) {
            break;
        }
        // A group that is being ended gets its kill before its output is given up on.
        const bool draining = leaderEnded && (!terminating || killed);
        if (draining && now >= *drainEnd) {
            outcome.OutputLeftOpen = true;
            break;
        }

        const bool listening = request.Stop != nullptr && !leaderEnded && !terminating;
        Earliest next;
        if (!leaderEnded && !terminating) {
            next.Offer(limitAt);
            next.Offer(graceEnd);
        }
        if (terminating && !killed) {
            next.Offer(killAt);
        }
        if (draining) {
            next.Offer(drainEnd);
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](int fd) {
            fds[count] = pollfd{fd, POLLIN, 0};
            return count++;
        };
        const nfds_t outputAt = readEnd.Valid() ? watch(readEnd.Get()) : fds.size();
        nfds_t endedAt = fds.size();
        if (!leaderEnded) {
            if (childEnded.Valid()) {
                endedAt = watch(childEnded.Get());
            } else {
                next.OfferIn(exitPollInterval, now);
            }
        }
        if (listening) {
            const int stopFd = pollableStop != nullptr ? pollableStop->StopDescriptor() : -1;
            if (stopFd >= 0) {
                watch(stopFd);
            } else {
                next.OfferIn(stopPollInterval, now);
            }
        }

        const int ready =
            RetryOnInterrupt([&] { return ::poll(fds.data(), count, next.Timeout(now)); });
        if (ready < 0) {
            // Waiting itself failed: nothing can be watched any more, so end the group now.
            readFailure = util::SystemError("waiting for", util::Quote(request.Program), errno);
            (void)::kill(-pid, SIGKILL);
            break;
        }
        now = SteadyClock::now();
        if (outputAt < count && (fds[outputAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = RetryOnInterrupt(
                [&] { return ::read(readEnd.Get(), buffer.data(), buffer.size()); });
            if (got > 0) {
                deliver(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            } else {
                if (got < 0) {
                    readFailure = util::SystemError("reading the output of",
                                                    util::Quote(request.Program), errno);
                }
                readEnd.Reset();
            }
        }
        if (!leaderEnded) {
            siginfo_t info{};
            if (endedAt < count) {
                leaderEnded = (fds[endedAt].revents & POLLIN) != 0;
            } else if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0) {
                leaderEnded = info.si_pid == pid;
            }
            if (leaderEnded) {
                drainEnd = now + drainAfterEnd;
            }
        }
        if (listening) {
            const int arrived = request.Stop->TakeStopRequests();
            if (arrived > 0 && !leaderEnded) {
                stopRequests += arrived;
                if (stopRequests >= 2) {
                    terminate(RunEnding::Stopped, now);
                } else if (!graceEnd) {
                    graceEnd = now + request.StopGrace;
                }
            }
        }
    }
    if (terminating && !killed) {
        // The program ended and its output closed before the kill was due: whatever of its group
        // is left was told to end already.
        (void)::kill(-pid, SIGKILL);
    }
    // Closing first lets a descendant still writing see EPIPE instead of filling a pipe forever.
    readEnd.Reset();

    auto status = child.Wait();
    if (status && WIFEXITED(*status)) {
        outcome.ExitStatus = WEXITSTATUS(*status);
    } else if (status && WIFSIGNALED(*status)) {
        outcome.Signal = WTERMSIG(*status);
    }
    if (!status) {
        outcome.Failure = status.error();
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        outcome.Failure = exitError(*status);
    } else if (readFailure) {
        outcome.Failure = readFailure;
    }
    return outcome;
}

std::optional<ProgramFile> LinuxCommandRunner::Locate(const std::string& program) {
    // The child's walk goes past what is missing and what it may not start; a directory entry that
    // is not an executable regular file would make execve fail the same way.
    for (const std::string& path : candidatePaths(program)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
            return ProgramFile{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)};
        }
    }
    return std::nullopt;
}

}  // namespace trevlin::platform
