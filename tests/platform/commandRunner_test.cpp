// The Linux command runner against real child processes.
#include "platform/linux/commandRunner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

RunRequest shell(const std::string& script, Capture capture = Capture::Combined) {
    return RunRequest{"sh", {"sh", "-c", script}, capture};
}

std::string failureText(const RunOutcome& outcome) {
    return outcome.Failure ? outcome.Failure->Message : "";
}

using namespace std::chrono_literals;

// Polls until no process has the given id any more (a left-over is reaped by init), with a
// generous deadline; returns whether it is gone.
bool gone(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t readPid(const std::string& text) {
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Hands out a scripted number of stop requests, one entry per question, once the gate file
// exists (the program makes it when it has printed what the test expects).
class ScriptedStops final : public StopRequests {
public:
    ScriptedStops(std::string gateFile, std::deque<int> answers)
        : gate(std::move(gateFile)), script(std::move(answers)) {}
    int TakeStopRequests() override {
        ++Asked;
        if (script.empty() || ::access(gate.c_str(), F_OK) != 0) {
            return 0;
        }
        const int next = script.front();
        script.pop_front();
        return next;
    }
    int Asked = 0;

private:
    std::string gate;
    std::deque<int> script;
};

// Collects what it is given.
class CollectingSink final : public OutputSink {
public:
    void Write(std::string_view bytes) override {
        ++Pieces;
        Bytes += bytes.size();
        if (Text.size() < 4096) {
            Text.append(bytes.substr(0, 4096 - Text.size()));
        }
    }
    int Pieces = 0;
    std::size_t Bytes = 0;
    std::string Text;
};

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
    const test::TempDir tmp;
    const std::string dir = tmp.Path();
    const std::string notExecutable = std::string(dir) + "/plain";
    ::close(::open(notExecutable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    struct Case {
        std::string program;
        std::string failure;
    };
    const Case cases[] = {
        {"", "starting \"\" failed: empty program name"},
        {"trevlin-no-such-program",
         "starting \"trevlin-no-such-program\" failed: No such file or directory"},
        {std::string(dir) + "/missing",
         "starting \"" + std::string(dir) + "/missing\" failed: No such file or directory"},
        {notExecutable, "starting \"" + notExecutable + "\" failed: Permission denied"},
    };
    LinuxCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const RunOutcome outcome = runner.Run(RunRequest{c.program, {c.program}});
        EXPECT_EQ(outcome.Output, "");
        EXPECT_EQ(failureText(outcome), c.failure);
        // The check made before a watch starts refuses what Run could not start.
        const auto found = runner.FindProgram(c.program);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().Errno, c.program == notExecutable ? EACCES : ENOENT);
    }
    for (const std::string& program : {std::string("sh"), std::string("/bin/sh")}) {
        const auto found = runner.FindProgram(program);
        ASSERT_TRUE(found) << found.error().Message;
        EXPECT_EQ(runner.Run(RunRequest{*found, {*found, "-c", "true"}}).Failure, std::nullopt);
    }
    EXPECT_FALSE(runner.FindProgram(dir));  // a directory
}

TEST(LinuxCommandRunner, SetsReplacesAndRemovesEnvironmentVariables) {
    ::setenv("TREVLIN_TEST_KEPT", "kept", 1);
    ::setenv("TREVLIN_TEST_REPLACED", "old", 1);
    ::setenv("TREVLIN_TEST_REMOVED", "old", 1);
    LinuxCommandRunner runner;
    RunRequest request = shell("env | grep '^TREVLIN_TEST_' | sort");
    request.Environment = {{"TREVLIN_TEST_REPLACED", "new value"},
                           {"TREVLIN_TEST_REMOVED", std::nullopt},
                           {"TREVLIN_TEST_ADDED", "="}};
    const RunOutcome outcome = runner.Run(request);
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output,
              "TREVLIN_TEST_ADDED==\nTREVLIN_TEST_KEPT=kept\nTREVLIN_TEST_REPLACED=new value\n");
    ::unsetenv("TREVLIN_TEST_KEPT");
    ::unsetenv("TREVLIN_TEST_REPLACED");
    ::unsetenv("TREVLIN_TEST_REMOVED");
}

TEST(LinuxCommandRunner, LooksUpBareNamesAndPassesArgumentsUntouched) {
    LinuxCommandRunner runner;
    const RunOutcome outcome = runner.Run(RequestForCommandLine("printf %s|%s| 'a b' >x \"q\""));
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output, "'a|b'|>x|\"q\"|");
}

// Locate names the file a run would start, so that words leading to one file can share a run.
TEST(LinuxCommandRunner, LocatesTheFileARunWouldStart) {
    const test::TempDir tmp;
    const std::string d = tmp.Path();
    const auto make = [](const std::string& path, mode_t mode) {
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
        ::chmod(path.c_str(), mode);
    };
    ASSERT_EQ(::mkdir((d + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/plain").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/prog").c_str(), 0755), 0);  // a directory under the program's name
    make(d + "/bin/prog", 0755);
    make(d + "/bin/copy", 0755);
    make(d + "/plain/prog", 0644);  // first on the path, but not executable
    ASSERT_EQ(::symlink((d + "/bin/prog").c_str(), (d + "/link").c_str()), 0);

    LinuxCommandRunner runner;
    const std::string savedPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (d + "/missing:" + d + "/plain:" + d + ":" + d + "/bin").c_str(), 1);
    const auto byName = runner.Locate("prog");
    ::setenv("PATH", savedPath.c_str(), 1);

    const auto program = runner.Locate(d + "/bin/prog");
    ASSERT_TRUE(program);
    EXPECT_EQ(runner.Locate(d + "/link"), program);
    EXPECT_EQ(runner.Locate(d + "/bin/../bin/prog"), program);
    EXPECT_EQ(byName, program);
    EXPECT_NE(runner.Locate(d + "/bin/copy"), program);
    for (const std::string& none :
         {d + "/plain/prog", d + "/prog", d + "/missing", std::string()}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(runner.Locate(none), std::nullopt);
    }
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
    const RunOutcome status =
        runner.Run(RunRequest{"grep", {"grep", "^Sig[BI]", "/proc/self/status"}});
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

TEST(LinuxCommandRunner, ChildLeadsAProcessGroupOfItsOwn) {
    LinuxCommandRunner runner;
    // Fields 1 and 5 of its stat line: its pid and its process group.
    const RunOutcome outcome =
        runner.Run(shell("read -r line < /proc/$$/stat; set -- $line; echo \"$1 $5 $(cut -d' ' -f5 "
                         "/proc/$PPID/stat)\""));
    ASSERT_EQ(failureText(outcome), "");
    std::string pid, group, parentGroup;
    std::istringstream(outcome.Output) >> pid >> group >> parentGroup;
    EXPECT_EQ(group, pid) << outcome.Output;
    EXPECT_NE(group, parentGroup) << outcome.Output;
}

TEST(LinuxCommandRunner, TimeLimitEndsTheWholeGroupAndKeepsOutputSoFar) {
    struct Case {
        const char* name;
        std::string script;
    };
    // Each starts a background sleep in its group and prints its pid; the second ignores the
    // terminate request (and so does its sleep), so only the kill ends them.
    const Case cases[] = {
        {"obeys SIGTERM", "sleep 60 & echo $!; wait"},
        {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; wait; wait; sleep 60"},
    };
    LinuxCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRequest request = shell(c.script);
        // Long enough for the shell to have printed, even on a busy machine.
        request.TimeLimit = 3s;
        request.KillDelay = 300ms;
        const RunOutcome outcome = runner.Run(request);
        EXPECT_EQ(outcome.Ending, RunEnding::TimedOut);
        EXPECT_TRUE(outcome.Failure.has_value());
        const pid_t background = readPid(outcome.Output);
        ASSERT_GT(background, 0) << outcome.Output;
        EXPECT_TRUE(gone(background));
    }
}

TEST(LinuxCommandRunner, StopRequestsGiveAGracePeriodThatASecondRequestSkips) {
    struct Case {
        const char* name;
        std::deque<int> requests;  // answers to successive questions
        std::chrono::milliseconds grace;
        std::string script;
        RunEnding ending;
        std::string output;
    };
    const test::TempDir tmp;
    const std::string dir = tmp.Path();
    const std::string gate = std::string(dir) + "/printed";
    const std::string printed = "touch " + gate + "; ";
    const Case cases[] = {
        // Ends by itself within the grace period: a complete, ordinary run.
        {"finishes in time", {1}, 1h, printed + "sleep 0.3; echo done", RunEnding::Ended, "done\n"},
        {"grace runs out",
         {1},
         200ms,
         "echo begun; " + printed + "exec sleep 60",
         RunEnding::Stopped,
         "begun\n"},
        // The grace period would outlast the test: only the second request can end it.
        {"second request",
         {1, 0, 1},
         1h,
         "echo begun; " + printed + "exec sleep 60",
         RunEnding::Stopped,
         "begun\n"},
        {"two at once",
         {2},
         1h,
         "echo begun; " + printed + "exec sleep 60",
         RunEnding::Stopped,
         "begun\n"},
    };
    LinuxCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(gate.c_str());
        ScriptedStops stops(gate, c.requests);
        RunRequest request = shell(c.script);
        request.Stop = &stops;
        request.StopGrace = c.grace;
        request.KillDelay = 200ms;
        const RunOutcome outcome = runner.Run(request);
        EXPECT_EQ(outcome.Ending, c.ending);
        EXPECT_EQ(outcome.Output, c.output);
        EXPECT_GT(stops.Asked, 0);
    }
}

TEST(LinuxCommandRunner, OutputIsBoundedOrStreamed) {
    LinuxCommandRunner runner;
    RunRequest bounded = shell("head -c 100000 /dev/zero | tr '\\0' a; echo tail >&2");
    bounded.OutputLimit = 1000;
    const RunOutcome kept = runner.Run(bounded);
    EXPECT_EQ(failureText(kept), "");
    EXPECT_EQ(kept.Output, std::string(1000, 'a'));
    EXPECT_EQ(kept.OutputLeftOut, 100000u - 1000u + 5u);

    // Far more than any buffer: the sink sees every byte, in pieces, and nothing is held.
    CollectingSink sink;
    RunRequest streamed = shell("echo first; head -c 50000000 /dev/zero");
    streamed.Sink = &sink;
    const RunOutcome outcome = runner.Run(streamed);
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output, "");
    EXPECT_EQ(sink.Bytes, 50000006u);
    EXPECT_GT(sink.Pieces, 1);
    EXPECT_TRUE(sink.Text.starts_with("first\n"));
}

TEST(LinuxCommandRunner, StopsReadingSoonAfterTheProgramEndsAndLeavesItsDescendantsRunning) {
    LinuxCommandRunner runner;
    // The background sleep holds the output pipe open for a minute.
    const RunOutcome outcome = runner.Run(shell("sleep 60 & echo $!"));
    const pid_t background = readPid(outcome.Output);
    ASSERT_GT(background, 0) << outcome.Output;
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_TRUE(outcome.OutputLeftOpen);
    EXPECT_EQ(::kill(background, 0), 0) << "the descendant should be left running";
    ::kill(background, SIGKILL);
    EXPECT_TRUE(gone(background));
}

TEST(LinuxCommandRunner, RunsWithTheRequestedIdentity) {
    LinuxCommandRunner runner;
    RunRequest same{"id", {"id", "-u"}};
    same.Identity = UserIdentity{::geteuid(), 12345, {}};
    // This tool's own user: nothing changes, not even the group.
    const RunOutcome own = runner.Run(same);
    EXPECT_EQ(failureText(own), "");
    EXPECT_EQ(own.Output, std::to_string(::geteuid()) + "\n");

    RunRequest other = shell("id -u; id -g; id -G");
    other.Identity = UserIdentity{65534, 65533, {65533, 65534}};
    const RunOutcome outcome = runner.Run(other);
    if (::geteuid() != 0) {
        EXPECT_EQ(outcome.Ending, RunEnding::NotPermitted);
        EXPECT_EQ(outcome.Output, "");
        GTEST_SKIP() << "taking another identity needs root";
    }
    EXPECT_EQ(failureText(outcome), "");
    EXPECT_EQ(outcome.Output, "65534\n65533\n65533 65534\n");
}

TEST(LinuxCommandRunner, RunsFromSeveralThreadsAtOnce) {
    LinuxCommandRunner runner;
    constexpr int threads = 4;
    constexpr int runsEach = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < runsEach; ++i) {
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                RunRequest request{"echo", {"echo", word}};
                request.TimeLimit = 60s;
                const RunOutcome outcome = runner.Run(request);
                if (outcome.Output != word + "\n" || outcome.Failure) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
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
