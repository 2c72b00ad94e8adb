// `trevlin watch` of a runtime that publishes no performance data: the kinds that read it refuse
// to start, since neither the file nor jstat can ever give them a figure; the other kinds watch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

using namespace std::chrono_literals;

TEST(NoPerfData, TheKindsThatReadPerformanceDataRefuseToStart) {
    for (const char* option : {"-XX:-UsePerfData", "-XX:+PerfDisableSharedMem"}) {
        SCOPED_TRACE(option);
        SampleRuntimeOptions options;
        options.JavaOptions = {"-Xmx64m", option};
        auto started = SampleRuntime::Start(options);
        ASSERT_TRUE(started.has_value()) << started.error().Message;
        const std::string pid = std::to_string(started->Pid());
        for (const char* trigger : {"heap>90", "gc>20", "metaspace>256"}) {
            SCOPED_TRACE(trigger);
            TempDir work;
            RunOptions bounded;
            bounded.Deadline = 60s;
            const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-t",
                                            trigger, "-a", "echo", "-c", "1", "-w", work.Path()},
                                           bounded);
            EXPECT_FALSE(r.TimedOut);
            EXPECT_EQ(r.ExitStatus, 1) << r.Err;
            const std::string err = StripColours(r.Err);
            const std::string want = "Can't start the watch: the trigger " + std::string(trigger) +
                                     " reads the runtime's performance data, and process " + pid +
                                     " publishes no performance data (" + option + ")";
            EXPECT_NE(err.find(want), std::string::npos) << r.Err;
            EXPECT_EQ(err.find("Watching started."), std::string::npos) << r.Err;
        }
        // The kinds that read /proc still watch such a runtime.
        TempDir work;
        const RunResult r =
            RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1,thread>0,mem>0", "-a", "echo",
                        "-c", "1", "-o", "1", "-w", work.Path()});
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_NE(StripColours(r.Err).find("Watching started."), std::string::npos) << r.Err;
    }
}

}  // namespace
}  // namespace trevlin::test
