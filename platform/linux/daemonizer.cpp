// Detached re-launch of the running program.
#include "platform/linux/daemonizer.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/files.hpp"

extern char** environ;

namespace trevlin::platform {
namespace {

constexpr std::string_view markerValue = "1";

/// Where the launch failed, reported from the child through the error pipe with its errno.
enum class Stage : int { Fork, Session, Streams, PidFile, Exec };

/// One message through the launch pipe: the copy's pid from the intermediate process, or a
/// failure from either child. Small enough that each write arrives whole.
struct ChildReport {
    bool Failed;
    Stage Where;
    int Errno;
    pid_t Pid;
};

/// The operation and the object of a stage, as a system error names them.
std::pair<std::string_view, std::string_view> describe(Stage stage) {
    switch (stage) {
        case Stage::Fork:
            return {"forking", "the daemon process"};
        case Stage::Session:
            return {"starting", "a new session"};
        case Stage::Streams:
            return {"redirecting", "the standard streams"};
        case Stage::PidFile:
            return {"writing", "the pid file"};
        case Stage::Exec:
            return {"starting", "the program"};
    }
    return {"launching", "the daemon"};
}

/// Creates one of the copy's files, new, with exactly the given permissions. The names are
/// predictable and the directory may be shared, so nothing that exists under them is ever opened.
util::Result<UniqueFd> createOwnFile(const Directory* in, const std::string& path, int flags,
                                     unsigned permissions) {
    auto fd = in == nullptr ? CreateExclusive(path, flags, permissions)
                            : CreateExclusiveAt(in->Handle(), path.substr(path.rfind('/') + 1),
                                                path, flags, permissions);
    if (!fd) {
        return fd;
    }
    // The permissions are part of the contract, whatever the launcher's creation mask is; the
    // file is the one just created, so this changes nobody else's file.
    if (::fchmod(fd->Get(), static_cast<mode_t>(permissions)) != 0) {
        return tl::unexpected(util::SystemError("setting the permissions of", path, errno));
    }
    return fd;
}

/// Removes path if it is still the file open on fd, so that a failed launch leaves no empty file
/// behind and never removes one that took its place.
void removeCreated(const Directory* in, const std::string& path, const UniqueFd& fd) {
    const int dirFd = in == nullptr ? AT_FDCWD : in->Handle();
    const std::string name = in == nullptr ? path : path.substr(path.rfind('/') + 1);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.Get(), &opened) == 0 &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        ::unlinkat(dirFd, name.c_str(), 0);
    }
}

bool isVariable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

/// The launcher's environment with markerEntry and pidFileEntry (both must outlive the result)
/// setting the daemon marker and naming the pid file, as exec wants it.
std::vector<const char*> daemonEnvironment(const std::string& markerEntry,
                                           const std::string& pidFileEntry) {
    std::vector<const char*> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (isVariable(*entry, DetachedCopyVariable) || isVariable(*entry, PidFileVariable)) {
            continue;
        }
        env.push_back(*entry);
    }
    env.push_back(markerEntry.c_str());
    env.push_back(pidFileEntry.c_str());
    env.push_back(nullptr);
    return env;
}

// Everything below runs between fork and exec: only async-signal-safe calls, no allocation.

[[noreturn]] void failChild(int errorPipe, Stage stage) {
    const ChildReport failure{true, stage, errno, 0};
    (void)!::write(errorPipe, &failure, sizeof failure);
    ::_exit(127);
}

bool writePid(int fd, pid_t pid) {
    std::array<char, 24> digits{};
    std::size_t at = digits.size();
    digits[--at] = '\n';
    auto value = static_cast<unsigned long>(pid);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    const std::size_t length = digits.size() - at;
    return ::write(fd, digits.data() + at, length) == static_cast<ssize_t>(length);
}

[[noreturn]] void runCopy(const DaemonSettings& settings, int errorPipe, int devNull, int log,
                          int pidFile, const sigset_t& stopSignals, char* const* argv,
                          char* const* envp) {
    // From the moment the pid file holds this pid, a stop signal waits until the copy can remove
    // the file as it goes (RemovePidFileAtExit unblocks them); the mask survives exec.
    ::sigprocmask(SIG_SETMASK, &stopSignals, nullptr);
    ::umask(static_cast<mode_t>(settings.Umask));
    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
        ::dup2(log, STDERR_FILENO) < 0) {
        failChild(errorPipe, Stage::Streams);
    }
    if (!writePid(pidFile, ::getpid())) {
        failChild(errorPipe, Stage::PidFile);
    }
    // Descriptors the launcher inherited without close-on-exec (a test runner's pipes, a
    // terminal) must not stay open in a process that outlives it.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    ::execve("/proc/self/exe", argv, envp);
    failChild(errorPipe, Stage::Exec);
}

}  // namespace

util::Result<int> LinuxDaemonizer::Launch(const DaemonSettings& settings) {
    if (settings.Args.empty()) {
        return util::Fail("launching the daemon failed: no argument list");
    }
    UniqueFd devNull(RetryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!devNull.Valid()) {
        return tl::unexpected(util::SystemError("opening", "/dev/null", errno));
    }
    auto log = createOwnFile(settings.In, settings.LogFileName, O_WRONLY | O_APPEND,
                             settings.LogFilePermissions);
    if (!log) {
        return tl::unexpected(log.error());
    }
    auto pidFile =
        createOwnFile(settings.In, settings.PidFileName, O_WRONLY, settings.PidFilePermissions);
    if (!pidFile) {
        removeCreated(settings.In, settings.LogFileName, *log);
        return tl::unexpected(pidFile.error());
    }

    std::vector<char*> argv;
    for (const std::string& arg : settings.Args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The copy learns the pid file as an absolute path, so that removing it never depends on a
    // working directory.
    std::error_code pathError;
    const std::filesystem::path pidPath =
        std::filesystem::absolute(settings.PidFileName, pathError);
    if (pathError) {
        return util::Fail(
            fmt::format("resolving {} failed: {}", settings.PidFileName, pathError.message()));
    }
    const std::string pidFileEntry = fmt::format("{}={}", PidFileVariable, pidPath.string());
    const std::string markerEntry = fmt::format("{}={}", DetachedCopyVariable, markerValue);
    std::vector<const char*> envp = daemonEnvironment(markerEntry, pidFileEntry);
    const sigset_t stopSignals = DaemonStopSignals();

    std::array<int, 2> pipeEnds{};
    if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
        return tl::unexpected(util::SystemError("creating", "the launch pipe", errno));
    }
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return tl::unexpected(util::SystemError("forking", "the daemon launcher", errno));
    }
    if (intermediate == 0) {
        if (::setsid() < 0) {
            failChild(writeEnd.Get(), Stage::Session);
        }
        const pid_t copy = ::fork();
        if (copy < 0) {
            failChild(writeEnd.Get(), Stage::Fork);
        }
        if (copy == 0) {
            runCopy(settings, writeEnd.Get(), devNull.Get(), log->Get(), pidFile->Get(),
                    stopSignals, argv.data(), const_cast<char* const*>(envp.data()));
        }
        const ChildReport started{false, Stage::Exec, 0, copy};
        (void)!::write(writeEnd.Get(), &started, sizeof started);
        ::_exit(0);
    }

    writeEnd.Reset();
    int status = 0;
    RetryOnInterrupt([&] { return ::waitpid(intermediate, &status, 0); });
    // The write end closes at the copy's exec (close-on-exec) or at its failure report; reading
    // until then is how the launcher learns that the program has started.
    pid_t copy = 0;
    for (;;) {
        ChildReport report{};
        const ssize_t got =
            RetryOnInterrupt([&] { return ::read(readEnd.Get(), &report, sizeof report); });
        if (got < 0) {
            return tl::unexpected(util::SystemError("reading", "the launch pipe", errno));
        }
        if (got != static_cast<ssize_t>(sizeof report)) {
            break;
        }
        if (report.Failed) {
            const auto [operation, object] = describe(report.Where);
            return tl::unexpected(util::SystemError(operation, object, report.Errno));
        }
        copy = report.Pid;
    }
    if (copy <= 0) {
        return util::Fail("launching the daemon failed: the copy's pid was not reported");
    }
    return static_cast<int>(copy);
}

bool LinuxDaemonizer::IsDetachedCopy() const {
    const char* value = std::getenv(std::string(DetachedCopyVariable).c_str());
    return value != nullptr && std::string_view(value) == markerValue;
}

}  // namespace trevlin::platform
