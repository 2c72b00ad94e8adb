// The built binary watching a real runtime while things go wrong: the runtime ends, the work
// directory vanishes or fills up, the action goes missing or fails, signals arrive in bursts or
// while the action runs. After each the watch ends as documented, with exit status 0, every report
// that could be written is there (and only those are said to be saved), and no child process is
// left behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/reapedRuntime.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The number in "Number of executions N." of the stop message, or -1.
long executions(const std::string& err) {
    const std::string key = "Number of executions ";
    const auto at = err.find(key);
    long n = -1;
    if (at != std::string::npos) {
        const char* first = err.data() + at + key.size();
        std::from_chars(first, err.data() + err.size(), n);
    }
    return n;
}

// Polls until the process has taken over SIGTERM (blocked for a signal queue, or caught), which
// happens after "Watching started." is logged.
bool waitForSignalsTaken(std::int32_t pid) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    while (std::chrono::steady_clock::now() < end) {
        std::uint64_t taken = 0;
        for (const auto& line : util::Split(ReadFile(path), "\n")) {
            if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) {
                const std::string_view hex = util::Trim(std::string_view(line).substr(7));
                std::uint64_t mask = 0;
                std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
                taken |= mask;
            }
        }
        if ((taken >> (SIGTERM - 1)) & 1U) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class WatchFaults : public ReapedRuntimeTest {
protected:
    // Starts a watch of the runtime with a one-second period; more options may follow.
    BackgroundProgram watch(const std::vector<std::string>& triggers, const std::string& action,
                            const std::string& workDir, const std::string& occurrences) {
        std::vector<std::string> args = {"watch",     "-d",   "--script", "-p", pid,
                                         "-a",        action, "-c",       "1",  "-o",
                                         occurrences, "-w",   workDir};
        for (const auto& t : triggers) {
            args.insert(args.end(), {"-t", t});
        }
        auto started = BackgroundProgram::StartTrevlin(args);
        EXPECT_TRUE(started) << started.error().Message;
        return std::move(*started);
    }

    // Nothing but the runtime (when it still runs) may be left as a child of this process.
    void expectNoChildrenLeft() {
        auto children = ChildrenOf(getpid());
        std::erase(children, runtime->Pid());
        EXPECT_TRUE(children.empty()) << "left behind: " << ::testing::PrintToString(children);
    }
};

// Once the runtime has ended its pid may name another process: the watch ends by itself, with
// status 0, at the next check, after the report of an action that was running.
TEST_F(WatchFaults, RuntimeEndingMidWatchEndsTheWatch) {
    const std::string slow =
        WriteScript(dir, "slow.sh",
                    "touch \"$1/started\"\n"
                    "i=0\n"
                    "while [ ! -e \"$1/go\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "echo finished\n");
    for (const bool duringTheAction : {false, true}) {
        SCOPED_TRACE(duringTheAction ? "during the action" : "between checks");
        if (duringTheAction) {
            auto started = SampleRuntime::Start();
            ASSERT_TRUE(started) << started.error().Message;
            runtime = std::make_unique<SampleRuntime>(std::move(*started));
            pid = std::to_string(runtime->Pid());
        }
        const std::int32_t watched = runtime->Pid();
        TempDir work;
        TempDir sync;
        BackgroundProgram w =
            watch({"thread>0", "time=1"},
                  duringTheAction ? slow + " " + sync.Path() : std::string("echo <PID>"),
                  work.Path(), "0");
        if (duringTheAction) {
            ASSERT_TRUE(WaitForFile(sync.File("started"))) << w.Err();
        } else {
            ASSERT_TRUE(WaitForReports(work.Path(), watched, 1)) << w.Err();
        }

        runtime->Stop();
        WriteFile(sync.File("go"), "");
        const RunResult r = w.Wait();
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_EQ(CountOf(err, "Process " + pid + " has ended: "), 1u) << err;
        EXPECT_EQ(CountOf(err, "; stopping the watch"), 1u) << err;
        EXPECT_EQ(err.find("Stop watching"), std::string::npos) << err;
        const auto files = ReportsOf(work.Path(), watched);
        ASSERT_FALSE(files.empty());
        for (const auto& file : files) {
            EXPECT_NE(ReadFile(file).find("process_id=" + pid + "\n"), std::string::npos);
        }
        if (duringTheAction) {
            EXPECT_EQ(files.size(), 1u);
            EXPECT_TRUE(ReadFile(files.front()).ends_with("\n\nfinished\n"));
        }
        expectNoChildrenLeft();
    }
}

TEST_F(WatchFaults, VanishedWorkDirTakesNoMoreReportsEvenWhenItComesBack) {
    const std::string work = dir.File("work");
    fs::create_directory(work);
    BackgroundProgram w = watch({"time=1"}, "echo out", work, "0");
    ASSERT_TRUE(WaitForReports(work, runtime->Pid(), 1)) << w.Err();

    // The watch writes into the directory it opened at its start; a directory made anew under the
    // same name is another directory, so nothing is written there and nothing is counted.
    fs::remove_all(work);
    ASSERT_TRUE(w.WaitForErr("was replaced")) << w.Err();
    fs::create_directory(work);
    ASSERT_TRUE(w.WaitForErr("was replaced", 3)) << w.Err();

    w.Signal(SIGTERM);
    const RunResult r = w.Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(r.Err.find("Stop watching PID " + pid + "."), std::string::npos) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_EQ(executions(err), 1) << err;
    EXPECT_EQ(CountOf(err, "Action output saved to "), 1u) << err;
    EXPECT_TRUE(ReportsOf(work, runtime->Pid()).empty());
    expectNoChildrenLeft();
}

TEST_F(WatchFaults, FullWorkDirLogsTheFailedWriteAndLaterReportsAreComplete) {
    // A 64 KiB file system of its own, in a mount namespace private to this test process.
    const std::string work = dir.File("small");
    fs::create_directory(work);
    auto small = SmallFileSystem::Mount(work, 64);
    if (!small) {
        GTEST_SKIP() << small.error().Message;
    }

    // 24 KiB of output a time: two reports fit, the third runs out of space.
    const std::string action = WriteScript(dir, "big.sh", "head -c 24576 /dev/zero | tr '\\0' x\n");
    BackgroundProgram w = watch({"time=1"}, action, work, "0");
    ASSERT_TRUE(w.WaitForErr("Error written action output to file")) << w.Err();

    for (const auto& file : ReportsOf(work, runtime->Pid())) {
        fs::remove(file);
    }
    ASSERT_TRUE(WaitForReports(work, runtime->Pid(), 1)) << w.Err();
    w.Signal(SIGTERM);
    const RunResult r = w.Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    const std::size_t incomplete = CountOf(err, "Error written action output to file ") +
                                   CountOf(err, "Error written varn process");
    EXPECT_GE(incomplete, 1u);
    EXPECT_EQ(static_cast<long>(CountOf(err, "Action output saved to ")),
              executions(err) - static_cast<long>(incomplete))
        << err;
    // The first report after space came back is whole: the block, then all the output.
    const std::string report = ReadFile(ReportsOf(work, runtime->Pid()).front());
    EXPECT_TRUE(report.starts_with("+ VARN PROCESS")) << report.substr(0, 200);
    EXPECT_TRUE(report.ends_with("\n\n" + std::string(24576, 'x'))) << report.size();
    expectNoChildrenLeft();
}

TEST_F(WatchFaults, VanishingOrFailingActionStillWritesAndCountsEveryReport) {
    // A program missing at the start stops the watch before it starts; one that goes missing
    // later (this one removes itself, failing) is a failed action like any other.
    const struct {
        const char* name;
        std::string action;
        std::string output;  // what the reports hold after the process block
    } cases[] = {
        {"vanishing", WriteScript(dir, "vanish.sh", "rm -f \"$0\"\nexit 3\n") + " <PID>", ""},
        {"failing", WriteScript(dir, "fail.sh", "echo partial\nexit 3\n"), "partial\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        BackgroundProgram w = watch({"time=1"}, c.action, work.Path(), "2");
        const RunResult r = w.Wait();
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_EQ(CountOf(StripColours(r.Err), "Can't execute configured action: "), 2u) << r.Err;
        EXPECT_EQ(r.Err.find("Stop watching"), std::string::npos) << r.Err;
        const auto files = ReportsOf(work.Path(), runtime->Pid());
        ASSERT_EQ(files.size(), 2u);
        EXPECT_NE(files[0].find("_00_"), std::string::npos);
        EXPECT_NE(files[1].find("_01_"), std::string::npos);
        for (const auto& file : files) {
            const std::string report = ReadFile(file);
            EXPECT_TRUE(report.starts_with("+ VARN PROCESS")) << report;
            EXPECT_TRUE(report.ends_with("+\n\n" + c.output)) << report;
        }
        expectNoChildrenLeft();
    }
}

TEST_F(WatchFaults, SignalBurstEndsTheWatchOnceWithStatusZero) {
    BackgroundProgram w = watch({"time=3600"}, "echo <PID>", dir.Path(), "0");
    ASSERT_TRUE(w.WaitForErr("Watching started.")) << w.Err();
    ASSERT_TRUE(waitForSignalsTaken(w.Pid())) << w.Err();
    // Child-exit signals alone do not end the watch; the first other signal does, and the rest
    // of the burst, still pending when the loop ends, must not kill the process on its way out.
    for (int i = 0; i < 50; ++i) {
        w.Signal(SIGCHLD);
    }
    const int burst[] = {SIGALRM,   SIGUSR1, SIGHUP,  SIGINT,  SIGTERM,  SIGUSR2, SIGQUIT,
                         SIGVTALRM, SIGPROF, SIGPIPE, SIGCHLD, SIGWINCH, SIGCONT};
    for (int round = 0; round < 20; ++round) {
        for (const int sig : burst) {
            w.Signal(sig);
        }
    }
    const RunResult r = w.Wait();
    // The burst goes on while the tool winds down: a late signal must not end it with a signal
    // status either.
    EXPECT_EQ(r.Signal, 0) << r.Err;
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_EQ(CountOf(err, "Stop watching PID " + pid + ". Number of executions 0."), 1u) << err;
    EXPECT_EQ(CountOf(err, "signal received"), 1u) << err;
    EXPECT_EQ(err.find("child exited signal received"), std::string::npos) << err;
    EXPECT_TRUE(ReportsOf(dir.Path(), runtime->Pid()).empty());
    expectNoChildrenLeft();
}

TEST_F(WatchFaults, TerminationDuringTheActionWritesItsReportFirst) {
    // The action says it has started, then waits for the test's go-ahead (bounded, in case the
    // test fails first).
    const std::string action =
        WriteScript(dir, "slow.sh",
                    "touch \"$1/started\"\n"
                    "i=0\n"
                    "while [ ! -e \"$1/go\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "echo finished\n");
    const std::string work = dir.File("work");
    fs::create_directory(work);
    BackgroundProgram w = watch({"time=1"}, action + " " + dir.Path(), work, "0");
    ASSERT_TRUE(WaitForFile(dir.File("started"))) << w.Err();

    w.Signal(SIGTERM);
    WriteFile(dir.File("go"), "");
    const RunResult r = w.Wait();
    EXPECT_EQ(r.Signal, 0) << r.Err;
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const auto files = ReportsOf(work, runtime->Pid());
    ASSERT_FALSE(files.empty()) << r.Err;
    EXPECT_TRUE(ReadFile(files.front()).ends_with("\n\nfinished\n"));
    EXPECT_EQ(executions(StripColours(r.Err)), static_cast<long>(files.size())) << r.Err;
    expectNoChildrenLeft();
}

}  // namespace
}  // namespace trevlin::test
