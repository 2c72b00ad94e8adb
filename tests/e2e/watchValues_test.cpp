// `trevlin watch` with values that can only be mistakes, which are refused, and with a work
// directory that holds a space, which stays one argument of the action and of a script trigger,
// in the foreground and in a daemon copy.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WatchValues = SharedRuntimeTest;

TEST_F(WatchValues, ValuesThatCanOnlyBeMistakesAreRefused) {
    const struct {
        std::vector<std::string> options;
        std::string error;  // in standard error, colours removed
    } cases[] = {
        {{"-t", "time=1", "-w", ""},
         "invalid argument \"\" for \"-w, --workdir\" flag: the value must not be empty"},
        {{"-t", ""}, "error with the triggers [], a watch needs at least one trigger"},
        {{"-t", "cpu>-5"}, "trigger 'cpu>-5' can't be parsed"},
        {{"-t", "conns<-1"}, "trigger 'conns<-1' can't be parsed"},
        {{"-t", "thread>-1"}, "trigger 'thread>-1' can't be parsed"},
        {{"-t", "heap<-1"}, "trigger 'heap<-1' can't be parsed"},
        {{"-t", "heap>101"}, "trigger 'heap>101' can't be parsed"},
        {{"-t", "heap>99999999999"}, "trigger 'heap>99999999999' can't be parsed"},
        // A count compared with "=" would never fire.
        {{"-t", "conns=0"}, "Can't start the watch: the trigger conns=0 compares with ="},
        // Times that cannot be held in nanoseconds beside a clock reading.
        {{"-t", "time=1", "--timeout", "9223372036"}, "parsing \"9223372036\": value out of range"},
        {{"-t", "time=1", "--cooldown", "9223372036"},
         "parsing \"9223372036\": value out of range"},
        {{"-t", "time=1", "-c", "9223372036"}, "parsing \"9223372036\": value out of range"},
        {{"-t", "time=9223372036"}, "time=9223372036"},
        {{"-t", "threadcpu>-1"}, "trigger 'threadcpu>-1' can't be parsed"},
        {{"-t", "throttled>101"}, "trigger 'throttled>101' can't be parsed"},
        {{"-t", "throttled=5"}, "Can't start the watch: the trigger throttled=5 compares with ="},
        {{"-t", "time=1", "--threads", "101"}, "--threads"},
        {{"-t", "time=1", "--repeat", "0"}, "--repeat"},
        {{"-t", "time=1", "--repeat", "21"}, "--repeat"},
        {{"-t", "time=1", "--gap", "-1"}, "--gap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"watch", "--script", "-p", pid, "-a", "echo"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // A value that is wrongly taken makes a watch that may never end.
        RunOptions bounded;
        bounded.Deadline = 60s;
        const RunResult r = RunTrevlin(args, bounded);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.ExitStatus, 1);
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find(c.error), std::string::npos) << r.Err;
        EXPECT_EQ(err.find("Watching started."), std::string::npos) << r.Err;
    }

    // The edges that can hold stay accepted.
    for (const char* edge :
         {"heap>100", "cpu<0", "conns<1", "thread<0", "throttled>100", "threadcpu<0"}) {
        SCOPED_TRACE(edge);
        TempDir work;
        const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-a", "echo", "-t",
                                        "time=1", "-t", edge, "-c", "1", "-w", work.Path()});
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    }
}

// The work directory "my dir" used to reach the action as the two arguments "my" and "dir".
TEST_F(WatchValues, WorkDirWithASpaceStaysOneArgument) {
    TempDir launch;
    fs::create_directory(launch.File("my dir"));
    const std::string args =
        launch.WriteFile("args.sh", "#!/bin/sh\necho \"$#:$1\" >> \"$0.log\"\nexit 1\n");
    ::chmod(args.c_str(), 0755);
    RunOptions inLaunch;
    inLaunch.WorkDir = launch.Path();

    const RunResult test = RunTrevlin({"watch", "--test", "-p", pid, "-t", "x", "-a",
                                       "printf [%s] <WORKDIR>", "-w", launch.File("my dir")});
    EXPECT_EQ(test.ExitStatus, 0);
    EXPECT_NE(test.Out.find("\n[" + launch.File("my dir") + "]\n"), std::string::npos) << test.Out;

    // The script trigger exits 1 and so fires; the action prints its one argument. A daemon copy
    // gets the work directory as an absolute path and fills the placeholders itself.
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        const std::string shown = daemon ? launch.File("my dir") : "my dir";
        fs::remove(args + ".log");
        std::vector<std::string> command = {"watch", "--script",
                                            "-p",    pid,
                                            "-t",    "script=" + args + " <WORKDIR>",
                                            "-c",    "1",
                                            "-a",    "printf [%s] <WORKDIR>",
                                            "-w",    "my dir"};
        if (daemon) {
            command.emplace_back("--daemon");
        }
        const RunResult r = RunTrevlin(command, inLaunch);
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;

        std::string report;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (report.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(launch.File("my dir"))) {
                const std::string name = entry.path().filename().string();
                const std::string content = ReadFile(entry.path().string());
                if (name.starts_with("watch_pid") && content.ends_with("]")) {
                    report = content;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(report.ends_with("\n\n[" + shown + "]")) << report;
        EXPECT_EQ(ReadFile(args + ".log"), "1:" + shown + "\n");
        for (const auto& entry : fs::directory_iterator(launch.File("my dir"))) {
            if (entry.path().extension() == ".pid") {
                const int copy = std::atoi(ReadFile(entry.path().string()).c_str());
                while (copy > 1 && ::kill(copy, 0) == 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(50ms);
                }
            }
            fs::remove(entry.path());
        }
    }
}

}  // namespace
}  // namespace trevlin::test
