// The Linux command runner against real child processes.
#include "platform/linux/commandRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace trevlin::platform {
namespace {

RunRequest shell(const std::string& script, Capture capture = Capture::Combined) {
    return RunRequest{"sh", {"sh", "-c", script}, capture};
}

std::string failureText(const RunOutcome& outcome) {
    return outcome.Failure ? outcome.Failure->Message : "";
}

TEST(LinuxCommandRunner, ReportsExitAndKeepsOutputInOrder) {
    struct Case {
        const char* script;
        Capture capture;
        std::string output;
        std::string failure;
    };
    const Case cases[] = {
        {"printf a; printf b >&2; printf c", Capture::Combined, "abc", ""},
        {"echo out; echo err >&2", Capture::StandardErrorOnly, "err\n", ""},
        {"echo partial; exit 2", Capture::Combined, "partial\n", "exit status 2"},
        {"echo gone; kill -KILL $$", Capture::Combined, "gone\n", "killed by signal 9 (Killed)"},
        // Standard input is /dev/null: cat ends at once with nothing to copy.
        {"cat", Capture::Combined, "", ""},
    };
    LinuxCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const RunOutcome outcome = runner.Run(shell(c.script, c.capture));
        EXPECT_EQ(outcome.Output, c.output);
        EXPECT_EQ(failureText(outcome), c.failure);
    }
}

TEST(LinuxCommandRunner, StartFailuresAreErrors) {
    char dir[] = "/tmp/trevlin-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string notExecutable = std::string(dir) + "/plain";
    ::close(::open(notExecutable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    struct Case {
        std::string program;
        std::string failure;
    };
    const Case cases[] = {
        {"", "starting \"\" failed: empty program name"},
        {"trevlin-no-such-program", "starting \"trevlin-no-such-program\" failed: No such file or directory"},
        {std::string(dir) + "/missing", "starting \"" + std::string(dir) + "/missing\" failed: No such file or directory"},
        {notExecutable, "starting \"" + notExecutable + "\" failed: Permission denied"},
    };
    LinuxCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const RunOutcome outcome = runner.Run(RunRequest{c.program, {c.program}});
        EXPECT_EQ(outcome.Output, "");
        EXPECT_EQ(failureText(outcome), c.failure);
    }
    ::unlink(notExecutable.c_str());
    ::rmdir(dir);
}

TEST(LinuxCommandRunner, LooksUpBareNamesAndPassesArgumentsUntouched) {
    LinuxCommandRunner runner;
    const RunOutcome outcome =
        runner.Run(RequestForCommandLine("printf %s|%s| 'a b' >x \"q\""));
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output, "'a|b'|>x|\"q\"|");
}

TEST(LinuxCommandRunner, CapturesLargeOutputWithoutDeadlock) {
    LinuxCommandRunner runner;
    // Eight MiB on both streams, far beyond the pipe's buffer.
    const RunOutcome outcome =
        runner.Run(shell("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2"));
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output.size(), 8u << 20);
}

TEST(LinuxCommandRunner, ChildStartsWithCleanSignalStateAndNoInheritedDescriptors) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousAction), 0);
    // A descriptor opened without close-on-exec, as a careless library might.
    const int leaky = ::dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaky, 57);

    LinuxCommandRunner runner;
    const RunOutcome status = runner.Run(RunRequest{"grep", {"grep", "^Sig[BI]", "/proc/self/status"}});
    // ls holds its own directory descriptor as 3 while it lists.
    const RunOutcome fds = runner.Run(RunRequest{"ls", {"ls", "/proc/self/fd"}});

    ::close(leaky);
    ::sigaction(SIGUSR2, &previousAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);

    EXPECT_EQ(failureText(status), "");
    const std::string blockedPrefix = "SigBlk:\t0000000000000000\nSigIgn:\t";
    ASSERT_EQ(status.Output.rfind(blockedPrefix, 0), 0u) << status.Output;
    // glibc's spawn leaves its own two reserved real-time signals (32 and 33) ignored in the child
    // and offers no way to reset them; every signal an application can use must be default.
    const std::uint64_t ignored =
        std::strtoull(status.Output.substr(blockedPrefix.size()).c_str(), nullptr, 16);
    EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << status.Output;
    EXPECT_EQ(failureText(fds), "");
    EXPECT_EQ(fds.Output, "0\n1\n2\n3\n");
}

TEST(LinuxCommandRunner, LeavesNoZombie) {
    LinuxCommandRunner runner;
    (void)runner.Run(shell("exit 0"));
    (void)runner.Run(shell("exit 5"));
    (void)runner.Run(shell("kill -KILL $$"));
    // A child that hands its output pipe to a background grandchild and exits: the read waits
    // for the grandchild, and the child itself must still be reaped.
    (void)runner.Run(shell("(sleep 0.1; echo late) & exit 0"));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RequestForCommandLine, SplitsAtWhitespaceRuns) {
    struct Case {
        const char* line;
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"jstat -gc 4242", "jstat", {"jstat", "-gc", "4242"}},
        {"a \t\n b", "a", {"a", "b"}},
        {" lead", "", {"", "lead"}},
        {"trail ", "trail", {"trail", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunRequest request = RequestForCommandLine(c.line, Capture::StandardErrorOnly);
        EXPECT_EQ(request.Program, c.program);
        EXPECT_EQ(request.Args, c.args);
        EXPECT_EQ(request.Capture, Capture::StandardErrorOnly);
    }
}

}  // namespace
}  // namespace trevlin::platform
