// The termios terminal: raw mode, key reads that also watch for ending signals, drawing.
#include "platform/linux/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace trevlin::platform {
namespace {

constexpr int inputFd = STDIN_FILENO;
constexpr std::string_view showCursor = "\x1b[?25h";

template <typename Call>
auto retryOnInterrupt(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = retryOnInterrupt([&] { return ::write(fd, text.data(), text.size()); });
        if (n <= 0) {
            return;  // a vanished terminal: there is nobody left to show anything to
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

LinuxTerminal::LinuxTerminal()
    : outputFd(::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) != 1 ? STDOUT_FILENO
                                                                            : STDERR_FILENO) {}

LinuxTerminal::~LinuxTerminal() { LeaveRawMode(); }

bool LinuxTerminal::IsTerminal() { return ::isatty(inputFd) == 1; }

util::Result<void> LinuxTerminal::EnterRawMode() {
    if (saved) {
        return {};
    }
    termios original{};
    if (::tcgetattr(inputFd, &original) != 0) {
        return tl::unexpected(util::SystemError("reading the settings of", "the terminal", errno));
    }
    // Block the ending signals before changing anything, so that none can end the process between
    // the change and the moment Read watches for them.
    const sigset_t ending = endingSignals();
    if (::sigprocmask(SIG_BLOCK, &ending, &savedMask) != 0) {
        return tl::unexpected(util::SystemError("blocking", "the ending signals", errno));
    }
    signalFd = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        const int err = errno;
        ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
        return tl::unexpected(util::SystemError("watching", "the ending signals", err));
    }
    termios raw = original;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (retryOnInterrupt([&] { return ::tcsetattr(inputFd, TCSADRAIN, &raw); }) != 0) {
        const int err = errno;
        ::close(signalFd);
        signalFd = -1;
        ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
        return tl::unexpected(util::SystemError("changing the settings of", "the terminal", err));
    }
    saved = original;
    return {};
}

void LinuxTerminal::LeaveRawMode() {
    if (!saved) {
        return;
    }
    retryOnInterrupt([&] { return ::tcsetattr(inputFd, TCSADRAIN, &*saved); });
    saved.reset();
    writeAll(outputFd, showCursor);
    ::close(signalFd);
    signalFd = -1;
    // A signal that came while raw mode was on is delivered here, with the settings already back.
    ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

util::Result<std::string> LinuxTerminal::Read() {
    for (;;) {
        pollfd fds[2] = {{inputFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const nfds_t count = signalFd >= 0 ? 2 : 1;
        if (retryOnInterrupt([&] { return ::poll(fds, count, -1); }) < 0) {
            return tl::unexpected(util::SystemError("waiting for", "the terminal", errno));
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                writeAll(outputFd, "\r\n");
                LeaveRawMode();
                // The settings are back; now end the way the signal would have ended us.
                ::signal(signal, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signal);
                ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
                ::raise(signal);
                return util::Fail("interrupted by a signal");
            }
        }
        if (fds[0].revents != 0) {
            char buffer[64];
            const ssize_t n =
                retryOnInterrupt([&] { return ::read(inputFd, buffer, sizeof buffer); });
            if (n < 0) {
                // The other side of a pseudo-terminal went away: that is the end of the input.
                if (errno == EIO) {
                    return std::string();
                }
                return tl::unexpected(util::SystemError("reading", "the terminal", errno));
            }
            return std::string(buffer, static_cast<std::size_t>(n));
        }
    }
}

void LinuxTerminal::Write(std::string_view text) { writeAll(outputFd, text); }

int LinuxTerminal::Width() {
    winsize size{};
    if (::ioctl(outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (::ioctl(inputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

}  // namespace trevlin::platform
