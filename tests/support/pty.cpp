// The pseudo-terminal driver for tests.
#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace trevlin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends of one terminal, with the settings it had before a child could change them.
struct Pair {
    int master = -1;
    int slave = -1;
    termios initial{};
};

Pair openTerminal(const PtyOptions& options) {
    Pair pair;
    winsize size{};
    size.ws_col = options.Columns;
    size.ws_row = options.Rows;
    if (::openpty(&pair.master, &pair.slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
        std::abort();
    }
    ::fcntl(pair.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pair.slave, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(pair.slave, &pair.initial);
    return pair;
}

/// In the child: become a session on the terminal and make it standard input, output and error.
void attach(const Pair& pair, const PtyOptions& options) {
    ::setsid();
    ::ioctl(pair.slave, TIOCSCTTY, 0);
    ::dup2(pair.slave, STDIN_FILENO);
    ::dup2(pair.slave, STDOUT_FILENO);
    ::dup2(pair.slave, STDERR_FILENO);
    // The signal mask survives fork and exec, so signals blocked in the test would stay blocked in
    // the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.WorkDir.empty() && ::chdir(options.WorkDir.c_str()) != 0) {
        ::_exit(126);
    }
}

}  // namespace

PtyProcess PtyProcess::Spawn(const std::vector<std::string>& argv, const PtyOptions& options) {
    // Everything exec needs is built before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), options.ExtraEnv.begin(), options.ExtraEnv.end());
    // The pointers refer into argv and env, so neither may change from here to the exec; env is
    // complete before its pointers are taken, as growing it could move the strings.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    const Pair pair = openTerminal(options);
    const pid_t child = ::fork();
    if (child == 0) {
        attach(pair, options);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    EXPECT_GT(child, 0) << "fork failed";
    // The parent keeps the slave end open as well. Otherwise, on Linux, reading the master would
    // fail once the child had closed its last copy, and the settings could no longer be read.
    return PtyProcess(pair.master, pair.slave, child, pair.initial);
}

PtyProcess PtyProcess::Fork(const std::function<int()>& body, const PtyOptions& options) {
    const Pair pair = openTerminal(options);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child drops its spare copies of both ends, which close-on-exec cannot do here as
        // there is no exec. Ending with _exit skips the exit handlers and stdio buffers inherited
        // from the test program.
        attach(pair, options);
        ::close(pair.master);
        ::close(pair.slave);
        ::_exit(body());
    }
    EXPECT_GT(child, 0) << "fork failed";
    return PtyProcess(pair.master, pair.slave, child, pair.initial);
}

// The source gives up its descriptors and pid, so its destructor neither closes the terminal nor
// kills the child.
PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : master(std::exchange(other.master, -1)),
      slave(std::exchange(other.slave, -1)),
      pid(std::exchange(other.pid, -1)),
      initial(other.initial),
      status(other.status),
      output(std::move(other.output)),
      matched(other.matched) {}

PtyProcess::~PtyProcess() {
    // A known status means the child was already reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (pid > 0 && !status) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    if (master >= 0) {
        ::close(master);
    }
    if (slave >= 0) {
        ::close(slave);
    }
}

void PtyProcess::Send(std::string_view keys) {
    // The terminal may accept only part of the keys, so the rest is sent in further writes. On an
    // error the assertion records a failure and returns from this function only; the caller goes
    // on.
    while (!keys.empty()) {
        const ssize_t n = ::write(master, keys.data(), keys.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0) << "writing to the terminal failed: " << std::strerror(errno);
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool PtyProcess::readSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{master, POLLIN, 0};
    // A deadline already passed becomes a timeout of 0, which takes what is ready without waiting.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool PtyProcess::Expect(std::string_view text, std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // The search comes before the deadline test, so text already collected matches even with a
        // deadline of 0. With output "login: ok", Expect("login:") sets matched to 6, and the next
        // search starts at " ok".
        const auto at = output.find(text, matched);
        if (at != std::string::npos) {
            matched = at + text.size();
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        // The wait ends early when output arrives; otherwise the deadline is looked at again after
        // at most 200 ms.
        readSome(std::min(until, Clock::now() + std::chrono::milliseconds(200)));
    }
}

std::optional<std::vector<std::string>> PtyProcess::ExpectMatch(const std::regex& pattern,
                                                                std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        std::smatch match;
        const auto from = output.cbegin() + static_cast<std::ptrdiff_t>(matched);
        if (std::regex_search(from, output.cend(), match, pattern)) {
            // The position counts from the start of this search, not of the output: with matched
            // at 10, a match at 3 of length 4 moves it to 17.
            matched += static_cast<std::size_t>(match.position(0) + match.length(0));
            std::vector<std::string> groups;
            // The groups are copied out because the match only holds iterators into output, which
            // later reads may invalidate. A group that took no part becomes an empty string.
            for (const auto& group : match) {
                groups.push_back(group.str());
            }
            return groups;
        }
        if (Clock::now() >= until) {
            return std::nullopt;
        }
        readSome(std::min(until, Clock::now() + std::chrono::milliseconds(200)));
    }
}

std::optional<int> PtyProcess::Wait(std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    // The status is kept once the child is reaped, so a later Wait skips the loop and returns the
    // same value.
    while (!status) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            status = raw;
            break;
        }
        if (Clock::now() >= until) {
            return std::nullopt;
        }
        // Keep the terminal drained so that a child writing a lot never blocks.
        readSome(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
    // The child's last output can still be in the terminal after its end. Each pass takes up to
    // 4096 bytes without waiting, until nothing is ready.
    while (readSome(Clock::now())) {
    }
    // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS: on Linux an
    // exit code of 3 appears as 768.
    return status;
}

void PtyProcess::Signal(int signal) const { ::kill(pid, signal); }

termios PtyProcess::Settings() const {
    termios settings{};
    EXPECT_EQ(::tcgetattr(slave, &settings), 0);
    return settings;
}

bool SameModes(const termios& a, const termios& b) {
    // Control flags, line speeds and the other control characters are not compared, so a
    // difference there still counts as the same modes.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace trevlin::test
