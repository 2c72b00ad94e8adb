// The daemon copy's side of the pid file: removing it when the copy ends, by exit or by a stop
// signal. The launcher's side is daemonizer.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/daemonizer.hpp"
#include "platform/linux/fd.hpp"

namespace trevlin::platform {
namespace {

/// The pid file to remove at exit; set once, before the exit handler is registered.
std::string& pidFileToRemove() {
    static std::string path;
    return path;
}

/// Whether the file at path is a regular file of this user that holds exactly this process's pid
/// (and a line break). Another file put in its place, by anyone, is left alone.
bool holdsOwnPid(const std::string& path) {
    const UniqueFd fd(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return false;
    }
    std::array<char, 32> buffer{};
    const ssize_t got =
        RetryOnInterrupt([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
    if (got <= 0) {
        return false;
    }
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    long pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size() && pid == ::getpid();
}

// Runs at exit and in a signal handler: only async-signal-safe calls (open, fstat, read, unlink),
// on a path that is set before either can run and never changes after.
void removePidFile() {
    const std::string& path = pidFileToRemove();
    if (holdsOwnPid(path)) {
        ::unlink(path.c_str());
    }
}

/// A stop signal that reaches the copy before the watch takes its signals over: the pid file goes,
/// then the signal takes its usual effect (the handler was reset on entry).
void removePidFileAndDie(int number) {
    const int savedErrno = errno;
    removePidFile();
    errno = savedErrno;
    ::raise(number);
}

}  // namespace

sigset_t DaemonStopSignals() {
    // The signals that end a watch; a watch that runs takes them through its event source.
    static constexpr std::array numbers = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGUSR1,
                                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGXCPU,
                                           SIGXFSZ, SIGIO,   SIGPWR,    SIGSTKFLT};
    sigset_t set;
    sigemptyset(&set);
    for (const int number : numbers) {
        sigaddset(&set, number);
    }
    return set;
}

void RemovePidFileAtExit() {
    const std::string name(PidFileVariable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return;
    }
    std::string path = value;
    ::unsetenv(name.c_str());
    if (!LinuxDaemonizer().IsDetachedCopy()) {
        return;
    }
    // The launcher started this copy with the stop signals blocked, so that none of them could end
    // it between the pid file's creation and this point; those that came meanwhile are delivered
    // when they are unblocked below, to the handler.
    const sigset_t stopSignals = DaemonStopSignals();
    if (path.starts_with('/')) {
        pidFileToRemove() = std::move(path);
        std::atexit(removePidFile);
        struct sigaction action {};
        action.sa_handler = removePidFileAndDie;
        action.sa_flags = SA_RESETHAND;
        sigfillset(&action.sa_mask);
        for (int number = 1; number < NSIG; ++number) {
            if (sigismember(&stopSignals, number) == 1) {
                ::sigaction(number, &action, nullptr);
            }
        }
    }
    ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

}  // namespace trevlin::platform
