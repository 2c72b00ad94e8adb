// `trevlin watch` against what another user or the machine can do to it meanwhile: the work
// directory renamed and replaced by a link, a trigger's program that never ends when the watch is
// told to stop, a performance-data file whose figures cannot be a heap, and a standard output
// that cannot be written.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WatchHostile = SharedRuntimeTest;

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The dump directory is renamed and a link to another directory put in its place while the
// watch runs: no report goes through the link, each action meanwhile is skipped and said so.
TEST_F(WatchHostile, AReplacedWorkDirectoryTakesNoReport) {
    TempDir dir;
    const std::string dumps = dir.File("dumps");
    fs::create_directory(dumps);
    fs::permissions(dumps, fs::perms::all);
    const std::string elsewhere = dir.File("elsewhere");
    fs::create_directory(elsewhere);

    auto watch = BackgroundProgram::StartTrevlin({"watch", "--script", "-p", pid, "-t", "time=1",
                                                  "-c", "1", "-o", "5", "-a", "true", "-w", dumps});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Action output saved to"));
    fs::rename(dumps, dir.File("dumps.old"));
    fs::create_directory_symlink(elsewhere, dumps);
    const std::string skipped =
        fmt::format("action skipped: the work directory \"{}\" was replaced", dumps);
    EXPECT_TRUE(watch->WaitForErr(skipped, 2));
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait(60s);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_TRUE(namesIn(elsewhere).empty()) << util::FormatList(namesIn(elsewhere));
    EXPECT_FALSE(namesIn(dir.File("dumps.old")).empty());
    // Skipped actions are not counted: the stop line names only those that ran.
    EXPECT_NE(StripColours(r.Err).find("Stop watching PID " + pid), std::string::npos) << r.Err;
}

// A script trigger that would run for a long time, and the watch is told to stop: the script's
// group is ended at once, its ending fires nothing, no action starts, and the watch ends as for
// any stop.
TEST_F(WatchHostile, AStopEndsAScriptTriggerAtOnceAndStartsNoAction) {
    TempDir dir;
    const std::string tag = "trevlin-test-slow-script-" + std::to_string(::getpid());
    const std::string script =
        dir.WriteFile("slow.sh", fmt::format("#!/bin/bash\ntouch '{}'\nexec -a {} sleep 1000\n",
                                             dir.File("script-started"), tag));
    fs::permissions(script, fs::perms::owner_all);
    const std::string action =
        dir.WriteFile("action.sh", fmt::format("#!/bin/sh\ntouch '{}'\n", dir.File("action-ran")));
    fs::permissions(action, fs::perms::owner_all);

    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fs::remove(dir.File("script-started"));
        auto watch = BackgroundProgram::StartTrevlin({"watch", "--script", "-p", pid, "-t",
                                                      "script=" + script, "-c", "1", "-a", action,
                                                      "-w", dir.Path()});
        ASSERT_TRUE(watch) << watch.error().Message;
        ASSERT_TRUE(WaitForFile(dir.File("script-started"), 90s));
        watch->Signal(sig);
        const RunResult r = watch->Wait(60s);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_NE(
            StripColours(r.Err).find("Stop watching PID " + pid + ". Number of executions 0."),
            std::string::npos)
            << r.Err;
        EXPECT_FALSE(fs::exists(dir.File("action-ran")));
        EXPECT_EQ(StripColours(r.Err).find("Condition meet"), std::string::npos) << r.Err;
    }
}

// A runtime's performance-data file whose figures cannot be a heap (a maximum of 0 or below, a
// used figure below 0 or above its maximum) is a failed reading: logged, never a firing.
TEST(WatchHostileHeap, FiguresThatCannotBeAHeapNeverFire) {
    TempDir dir;
    const std::string java = dir.File("bin/java");
    fs::create_directories(dir.File("bin"));
    fs::copy_file(TREVLIN_TEST_FAKE_JAVA, java);
    fs::permissions(java, fs::perms::owner_all);
    auto runtime = BackgroundProgram::Start(java, {"-Dvarn.home=" + dir.Path(), "java.Main"});
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    const std::string user = fmt::format("/tmp/hsperfdata_{}", ::getuid() == 0 ? "root" : "");
    if (::getuid() != 0) {
        GTEST_SKIP() << "the performance-data file is planted under root's name";
    }
    fs::create_directories(user);
    const std::string perfFile = user + "/" + pid;

    const struct {
        std::string name;
        std::int64_t youngMax, oldMax, eden, old;
    } cases[] = {
        {"maxima of zero", 0, 0, 10, 10},
        {"a negative maximum", -1024, 1 << 20, 10, 10},
        {"a negative used figure", 1 << 20, 1 << 20, -(1 << 19), 1 << 19},
        {"used above the maximum", 1 << 20, 1 << 20, 2 << 20, 2 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerfDataBuilder data;
        data.FileSize = 32768;
        data.Text("sun.rt.javaCommand", "java.Main")
            .Counter("sun.gc.generation.0.minCapacity", 0)
            .Counter("sun.gc.generation.0.maxCapacity", c.youngMax)
            .Counter("sun.gc.generation.1.minCapacity", 0)
            .Counter("sun.gc.generation.1.maxCapacity", c.oldMax)
            .Counter("sun.gc.generation.0.space.0.used", c.eden)
            .Counter("sun.gc.generation.1.space.0.used", c.old);
        WriteFile(perfFile, data.Build());
        fs::permissions(perfFile, fs::perms::owner_read | fs::perms::owner_write);
        // A starting JVM (any discovery's version query of a real runtime on this machine) deletes
        // the files of its user's directory that no live runtime holds locked, as a runtime does.
        const int held = ::open(perfFile.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        fs::remove(dir.File("fired"));

        auto watch = BackgroundProgram::StartTrevlin(
            {"--debug", "watch", "--script", "-p", pid, "-t", "heap>50", "-c", "1", "-a",
             "touch " + dir.File("fired"), "-w", dir.Path()});
        ASSERT_TRUE(watch) << watch.error().Message;
        EXPECT_TRUE(
            watch->WaitForErr("HeapTrigger PID " + pid + " read no heap figures from", 2, 30s))
            << watch->Err();
        watch->Signal(SIGTERM);
        const RunResult r = watch->Wait(60s);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_FALSE(fs::exists(dir.File("fired"))) << r.Err;
        ::close(held);
    }
    fs::remove(perfFile);
}

// What cannot be written to standard output (a full device, a closed stream) fails the command.
TEST(StandardOutput, AFailedWriteIsAnErrorForEveryCommand) {
    const struct {
        std::string name;
        std::string redirect;
        std::string command;
    } cases[] = {
        {"pids to a full device", ">/dev/full", "pids --script"},
        {"pids with standard output closed", ">&-", "pids --script"},
        {"help to a full device", ">/dev/full", "help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunProgram(
            "/bin/sh",
            {"-c", fmt::format("exec \"$0\" {} {}", c.command, c.redirect), TREVLIN_BINARY});
        EXPECT_EQ(r.ExitStatus, 1) << r.Err;
        EXPECT_NE(r.Err.find("writing to standard output failed"), std::string::npos) << r.Err;
    }
}

}  // namespace
}  // namespace trevlin::test
