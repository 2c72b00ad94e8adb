// The Linux command runner: the child side between fork and exec, and the parent side that feeds
// the output on, enforces the time limit and stop requests, and always reaps the child.
#include "platform/linux/commandRunner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>

#include "platform/linux/childPlan.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/runSupervision.hpp"
#include "util/text.hpp"

extern char** environ;

namespace trevlin::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

/// How long output from an ended program's descendants is still read.
constexpr std::chrono::milliseconds drainAfterEnd = std::chrono::seconds(1);
/// How often a stop source without a descriptor is asked.
constexpr auto stopPollInterval = std::chrono::milliseconds(100);
/// How often the child is looked at when the kernel gives no descriptor for it.
constexpr auto exitPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t readChunk = 65536;
/// Descriptors marked close-on-exec one by one when close_range is missing.
constexpr int fallbackDescriptorCount = 4096;

/// Where the child failed before its program could start, sent to the parent through a pipe that
/// exec closes.
enum class ChildStage : int { Setup = 1, Identity = 2, Exec = 3, MountNamespace = 4 };
struct ChildReport {
    ChildStage Stage;
    int Error;
};

/// The plan as the child reads it: pointers into the plan's texts and the descriptors, all made
/// before fork, because after fork in a program that may have other threads the child may not
/// allocate or take locks.
struct ChildExec {
    const ChildPlan* Plan = nullptr;
    std::vector<const char*> CandidatePointers;
    std::vector<char*> Argv;
    char** Envp = nullptr;
    std::vector<char*> EnvironmentPointers;
    std::vector<gid_t> Groups;
    int Stdin = -1;
    int Stdout = -1;
    int Stderr = -1;
    int Report = -1;
    /// The child's copy of the write end of the parent's life line, and its read end: the read
    /// end reports a hang-up once no write end is left, that is once the parent has gone.
    int LifeLineWrite = -1;
    int LifeLineRead = -1;
    /// The mount namespace to enter, and this tool's working directory to return to after it
    /// (entering a mount namespace moves to its root); -1 when there is none.
    int MountNamespace = -1;
    int WorkingDirectory = -1;
};

[[noreturn]] void reportAndExit(int fd, ChildStage stage, int error) noexcept {
    const ChildReport report{stage, error};
    // Nothing can be done if this fails: the parent then sees a program that exited with 127.
    (void)!::write(fd, &report, sizeof report);
    ::_exit(127);
}

/// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const ChildExec& exec) noexcept {
    const ChildPlan& plan = *exec.Plan;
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
    if (::dup2(exec.Stdin, STDIN_FILENO) == -1 || ::dup2(exec.Stdout, STDOUT_FILENO) == -1 ||
        ::dup2(exec.Stderr, STDERR_FILENO) == -1) {
        reportAndExit(exec.Report, ChildStage::Setup, errno);
    }
    if (exec.MountNamespace >= 0) {
        // Before the identity changes: entering needs the privileges the new user lacks. The
        // forked child has a file-system context of its own, which setns requires.
        if (::setns(exec.MountNamespace, CLONE_NEWNS) != 0 ||
            (exec.WorkingDirectory >= 0 && ::fchdir(exec.WorkingDirectory) != 0)) {
            reportAndExit(exec.Report, ChildStage::MountNamespace, errno);
        }
    }
    if (plan.SwitchIdentity) {
        // The raw calls change this task alone: glibc's wrappers would try to change every thread
        // of the parent. Groups first, then the group, the user last (after it nothing else may
        // be changed).
        if (::syscall(SYS_setgroups, exec.Groups.size(), exec.Groups.data()) != 0 ||
            ::syscall(SYS_setresgid, plan.Gid, plan.Gid, plan.Gid) != 0 ||
            ::syscall(SYS_setresuid, plan.Uid, plan.Uid, plan.Uid) != 0) {
            reportAndExit(exec.Report, ChildStage::Identity, errno);
        }
    }
    if (plan.EndWithParent) {
        // Set after the identity change, which clears it. The parent may have gone before: its
        // life line then has no write end left and reads as hung up.
        (void)::close(exec.LifeLineWrite);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            reportAndExit(exec.Report, ChildStage::Setup, errno);
        }
        pollfd line{exec.LifeLineRead, POLLIN, 0};
        if (::poll(&line, 1, 0) != 0) {
            ::_exit(127);
        }
    }
    if (plan.WorkingDirectory && ::chdir(plan.WorkingDirectory->c_str()) != 0) {
        reportAndExit(exec.Report, ChildStage::Setup, errno);
    }
    // Asked as the user the child is now (real ids): a directory it may not search would leave
    // its program where relative names fail in ways nobody looks for.
    if (plan.RootWhenNotEnterable && ::access(".", X_OK) != 0 && ::chdir("/") != 0) {
        reportAndExit(exec.Report, ChildStage::Setup, errno);
    }
    if (plan.Umask) {
        (void)::umask(static_cast<mode_t>(*plan.Umask));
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

    if (plan.OpenedHandle >= 0) {
        // The very file that was checked, whatever its names lead to now.
        ::syscall(SYS_execveat, plan.OpenedHandle, "", exec.Argv.data(), exec.Envp, AT_EMPTY_PATH);
        reportAndExit(exec.Report, ChildStage::Exec, errno);
    }
    // The PATH walk of execvp, which itself is not async-signal-safe: go on after "not there" and
    // "not allowed", report "not allowed" if any directory said so.
    int error = ENOENT;
    bool denied = false;
    for (const char* path : exec.CandidatePointers) {
        ::execve(path, exec.Argv.data(), exec.Envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            reportAndExit(exec.Report, ChildStage::Exec, error);
        }
    }
    reportAndExit(exec.Report, ChildStage::Exec, denied ? EACCES : error);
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

/// The paths execvp would try for program, in order, with this process's PATH.
std::vector<std::string> candidatePaths(const std::string& program) {
    const char* path = ::getenv("PATH");
    return CandidatePaths(program,
                          path != nullptr ? std::optional<std::string>(path) : std::nullopt);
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

namespace {

/// The home of uid in the password database; empty when it has none or it cannot be read.
std::string homeOf(std::uint32_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

/// The account of uid as a login would set it up: the password database's entry and the groups
/// initgroups would give; absent when the database does not know the uid or cannot be read.
/// Looked up here, before the fork: the child may not allocate or take the databases' locks.
std::optional<UserAccount> accountOf(std::uint32_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(),
                                 &found)) == ERANGE &&
           buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) {
        return std::nullopt;
    }
    UserAccount account;
    account.Identity.Uid = uid;
    account.Identity.Gid = found->pw_gid;
    account.Name = found->pw_name;
    account.Home = found->pw_dir != nullptr ? found->pw_dir : "";
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) != -1) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // count now holds the number needed; a database that keeps growing is given up on.
        if (static_cast<std::size_t>(count) <= groups.size() || count > 65536) {
            return std::nullopt;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    account.Identity.Groups.assign(groups.begin(), groups.end());
    return account;
}

/// The pointer arrays of plan (which must outlive the result).
ChildExec execOf(const ChildPlan& plan) {
    ChildExec exec;
    exec.Plan = &plan;
    for (const std::string& candidate : plan.Candidates) {
        exec.CandidatePointers.push_back(candidate.c_str());
    }
    for (const std::string& arg : plan.Args) {
        exec.Argv.push_back(const_cast<char*>(arg.c_str()));
    }
    exec.Argv.push_back(nullptr);
    exec.Envp = environ;
    if (plan.Environment) {
        for (const std::string& text : *plan.Environment) {
            exec.EnvironmentPointers.push_back(const_cast<char*>(text.c_str()));
        }
        exec.EnvironmentPointers.push_back(nullptr);
        exec.Envp = exec.EnvironmentPointers.data();
    }
    exec.Groups.assign(plan.Groups.begin(), plan.Groups.end());
    return exec;
}

/// A pipe whose both ends are close-on-exec and above the standard streams.
util::Result<std::pair<UniqueFd, UniqueFd>> makePipe(std::string_view what) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) == -1) {
        return tl::unexpected(util::SystemError("creating", what, errno));
    }
    std::pair<UniqueFd, UniqueFd> pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    for (UniqueFd* fd : {&pipe.first, &pipe.second}) {
        if (auto moved = keepAboveStandardStreams(*fd); !moved) {
            return tl::unexpected(moved.error());
        }
    }
    return pipe;
}

/// Forks (or clones into a new pid namespace) with every signal blocked, so that no signal
/// handler runs in the child before its dispositions are reset; the mask is per thread, so other
/// threads are not disturbed. Returns the child's pid or -1 with errno set.
pid_t forkChild(const ChildExec& exec) {
    sigset_t all;
    sigfillset(&all);
    sigset_t previousMask;
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    // The raw clone returns in the child like fork; glibc keeps no pid of its own to go stale.
    const pid_t pid = exec.Plan->NewPidNamespace
                          ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr,
                                                         nullptr, nullptr, nullptr))
                          : ::fork();
    if (pid == 0) {
        runChild(exec);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    errno = forkError;
    return pid;
}

/// The group of the child led by pid gets signal.
void signalGroup(pid_t pid, GroupSignal signal) {
    if (signal == GroupSignal::Terminate) {
        (void)::kill(-pid, SIGTERM);
    } else if (signal == GroupSignal::Kill) {
        (void)::kill(-pid, SIGKILL);
    }
}

/// Where the output of a run goes: the request's sink, or the outcome up to its limit.
void deliver(const RunRequest& request, RunOutcome& outcome, std::string_view bytes) {
    if (request.Sink != nullptr) {
        request.Sink->Write(bytes);
        return;
    }
    const std::size_t room =
        request.OutputLimit - std::min(request.OutputLimit, outcome.Output.size());
    const std::size_t kept = std::min(room, bytes.size());
    outcome.Output.append(bytes.substr(0, kept));
    outcome.OutputLeftOut += bytes.size() - kept;
}

/// Reads the started child's output until it and its output have ended, or the deadlines gave up
/// on them, sending its group what they call for. Returns a failure of waiting or reading.
std::optional<util::Error> supervise(const RunRequest& request, pid_t pid, UniqueFd& readEnd,
                                     RunOutcome& outcome) {
    // Waiting on this descriptor tells that the child has ended without reaping it: while it is
    // unreaped its pid, which is also its process group's id, cannot be given to anyone else, so
    // signalling the group never reaches a stranger.
    // The raw call: glibc 2.36's declaration of pidfd_open lacks C linkage for C++.
    const UniqueFd childEnded(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    RunSupervision deadlines(
        RunLimits{request.TimeLimit, request.StopGrace, request.KillDelay, drainAfterEnd},
        SteadyClock::now());
    std::optional<util::Error> failure;
    std::vector<char> buffer(readChunk);
    for (;;) {
        auto now = SteadyClock::now();
        for (GroupSignal due; (due = deadlines.Advance(now)) != GroupSignal::None;) {
            signalGroup(pid, due);
        }
        if (deadlines.Finished(now, readEnd.Valid())) {
            break;
        }

        const bool listening = request.Stop != nullptr && deadlines.Listening();
        Earliest next;
        next.Offer(deadlines.NextDeadline());
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](int fd) {
            fds[count] = pollfd{fd, POLLIN, 0};
            return count++;
        };
        const nfds_t outputAt = readEnd.Valid() ? watch(readEnd.Get()) : fds.size();
        nfds_t endedAt = fds.size();
        if (!deadlines.LeaderHasEnded()) {
            if (childEnded.Valid()) {
                endedAt = watch(childEnded.Get());
            } else {
                next.OfferIn(exitPollInterval, now);
            }
        }
        if (listening) {
            if (const int stopFd = request.Stop->WaitHandle(); stopFd >= 0) {
                watch(stopFd);
            } else {
                next.OfferIn(stopPollInterval, now);
            }
        }

        const int ready =
            RetryOnInterrupt([&] { return ::poll(fds.data(), count, next.Timeout(now)); });
        if (ready < 0) {
            // Waiting itself failed: nothing can be watched any more, so end the group now.
            failure = util::SystemError("waiting for", util::Quote(request.Program), errno);
            signalGroup(pid, GroupSignal::Kill);
            break;
        }
        now = SteadyClock::now();
        if (outputAt < count && (fds[outputAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = RetryOnInterrupt(
                [&] { return ::read(readEnd.Get(), buffer.data(), buffer.size()); });
            if (got > 0) {
                deliver(request, outcome,
                        std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                if (request.Sink != nullptr && request.Sink->WantsEnd()) {
                    signalGroup(pid, deadlines.OutputRefused(now));
                }
            } else {
                if (got < 0) {
                    failure = util::SystemError("reading the output of",
                                                util::Quote(request.Program), errno);
                }
                readEnd.Reset();
            }
        }
        if (!deadlines.LeaderHasEnded()) {
            siginfo_t info{};
            bool ended = false;
            if (endedAt < count) {
                ended = (fds[endedAt].revents & POLLIN) != 0;
            } else if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0) {
                ended = info.si_pid == pid;
            }
            if (ended) {
                deadlines.LeaderEnded(now);
            }
        }
        if (listening) {
            signalGroup(pid, deadlines.StopRequested(request.Stop->TakeStopRequests(), now));
        }
    }
    // The program ended and its output closed before a kill that was due: whatever of its group
    // is left was told to end already.
    signalGroup(pid, deadlines.Finish());
    outcome.Ending = deadlines.Ending();
    outcome.OutputLeftOpen = deadlines.OutputLeftOpen();
    return failure;
}

}  // namespace

RunOutcome LinuxCommandRunner::Run(const RunRequest& request) {
    RunOutcome outcome;
    const auto notStarted = [&](util::Error error, RunEnding ending = RunEnding::NotStarted) {
        outcome.Ending = ending;
        outcome.Failure = std::move(error);
        return outcome;
    };

    PlanContext context;
    context.EffectiveUid = ::geteuid();
    context.Inherited = environ;
    if (const char* path = ::getenv("PATH"); path != nullptr) {
        context.SearchPath = path;
    }
    if (request.MinimalEnvironment) {
        context.TargetHome = homeOf(request.Identity ? request.Identity->Uid
                                                     : static_cast<std::uint32_t>(::geteuid()));
    }
    if (request.AsUser && !request.Identity && context.EffectiveUid == 0 &&
        request.AsUser->Uid != 0) {
        context.Account = accountOf(request.AsUser->Uid);
    }
    auto planned = PlanChild(request, context);
    if (!planned) {
        return notStarted(planned.error().Error, planned.error().Ending);
    }
    const ChildPlan& plan = *planned;
    ChildExec exec = execOf(plan);

    auto output = makePipe("the output pipe");
    if (!output) {
        return notStarted(output.error());
    }
    auto& [readEnd, writeEnd] = *output;
    auto reportPipe = makePipe("the start report pipe");
    if (!reportPipe) {
        return notStarted(reportPipe.error());
    }
    auto& [reportRead, reportWrite] = *reportPipe;
    std::pair<UniqueFd, UniqueFd> lifeLine;
    if (plan.EndWithParent) {
        auto line = makePipe("the life line pipe");
        if (!line) {
            return notStarted(line.error());
        }
        lifeLine = std::move(*line);
    }
    UniqueFd devNull(RetryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!devNull.Valid()) {
        return notStarted(util::SystemError("opening", "/dev/null", errno));
    }
    if (auto moved = keepAboveStandardStreams(devNull); !moved) {
        return notStarted(moved.error());
    }
    UniqueFd mountNamespace;
    UniqueFd workingDirectory;
    if (plan.MountNamespaceOf) {
        // Opened here: the child may not allocate, and a failure is told better from this side.
        const std::string path = fmt::format("/proc/{}/ns/mnt", *plan.MountNamespaceOf);
        mountNamespace.Reset(
            RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
        if (!mountNamespace.Valid()) {
            return notStarted(util::SystemError("opening", path, errno));
        }
        if (auto moved = keepAboveStandardStreams(mountNamespace); !moved) {
            return notStarted(moved.error());
        }
        if (!plan.WorkingDirectory) {
            workingDirectory.Reset(
                RetryOnInterrupt([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
            if (!workingDirectory.Valid()) {
                return notStarted(util::SystemError("opening", "the working directory", errno));
            }
            if (auto moved = keepAboveStandardStreams(workingDirectory); !moved) {
                return notStarted(moved.error());
            }
        }
        exec.MountNamespace = mountNamespace.Get();
        exec.WorkingDirectory = workingDirectory.Get();
    }
    exec.Stdin = devNull.Get();
    exec.Stdout = plan.DiscardStandardOutput ? devNull.Get() : writeEnd.Get();
    exec.Stderr = writeEnd.Get();
    exec.Report = reportWrite.Get();
    exec.LifeLineRead = lifeLine.first.Get();
    exec.LifeLineWrite = lifeLine.second.Get();

    const pid_t pid = forkChild(exec);
    if (pid < 0) {
        return notStarted(startError(request.Program, errno));
    }
    Child child(pid);
    // Also from this side, so the group exists whichever of the two runs first; once the child
    // has started its program this fails harmlessly.
    (void)::setpgid(pid, pid);
    // Only the child may hold the write ends now, so the reads below see their end.
    writeEnd.Reset();
    reportWrite.Reset();
    devNull.Reset();
    lifeLine.first.Reset();

    ChildReport report{};
    const int reportFd = reportRead.Get();  // a lambda may not capture a structured binding
    const ssize_t reported =
        RetryOnInterrupt([&] { return ::read(reportFd, &report, sizeof report); });
    reportRead.Reset();
    // The child has looked at the life line by now (it started its program or failed).
    lifeLine.second.Reset();
    if (reported == static_cast<ssize_t>(sizeof report)) {
        (void)child.Wait();
        switch (report.Stage) {
            case ChildStage::Identity:
                return notStarted(
                    util::SystemError(fmt::format("taking the identity of user {} for", plan.Uid),
                                      util::Quote(request.Program), report.Error),
                    RunEnding::NotPermitted);
            case ChildStage::Setup:
                return notStarted(util::SystemError("setting up the start of",
                                                    util::Quote(request.Program), report.Error));
            case ChildStage::MountNamespace:
                return notStarted(
                    util::SystemError(fmt::format("entering the mount namespace of process {} for",
                                                  plan.MountNamespaceOf.value_or(0)),
                                      util::Quote(request.Program), report.Error));
            case ChildStage::Exec:
                break;
        }
        return notStarted(startError(request.Program, report.Error));
    }

    const std::optional<util::Error> readFailure = supervise(request, pid, readEnd, outcome);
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

util::Result<std::string> LinuxCommandRunner::FindProgramAs(
    const std::string& program, const std::optional<UserIdentity>& asUser) {
    auto found = FindProgram(program);
    if (!found || !asUser || ::geteuid() != 0 || asUser->Uid == 0) {
        return found;
    }
    // Asked of the kernel as that user, with the identity Run would give it: the file's mode,
    // its ACL and every directory on the way count, as they will when it starts.
    RunRequest probe{"/usr/bin/test", {"test", "-x", *found}};
    probe.AsUser = asUser;
    probe.TimeLimit = std::chrono::seconds(5);
    probe.OutputLimit = 4096;
    const RunOutcome outcome = Run(probe);
    if (outcome.Ending == RunEnding::Ended && outcome.ExitStatus == 1) {
        return util::Fail(fmt::format("{} may not be executed by user {}, the runtime's user",
                                      util::Quote(*found), asUser->Uid),
                          EACCES);
    }
    return found;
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
