// A runtime with a /tmp of its own (a mount namespace of its own in this machine's pid namespace,
// as a service with a private temporary directory runs): the JDK tools look for its attach socket
// in their /tmp, so the action and script triggers run in the runtime's mount namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/containedRuntime.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

std::string jdkTool(const char* name) {
    return fs::canonical(TREVLIN_SAMPLE_JAVA).parent_path().string() + "/" + name;
}

TEST(PrivateTmp, TheActionAndScriptTriggersSeeTheRuntimesTmp) {
    if (const auto available = ContainedRuntime::Available(); !available) {
        GTEST_SKIP() << "no mount namespace here: " << available.error().Message;
    }
    ContainedRuntimeOptions options;
    options.PrivateTmpOnly = true;
    auto runtime = ContainedRuntime::Start(options);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());

    // A file only the runtime's /tmp holds: the script fails, and so fires, only where it is seen.
    TempDir dir;
    const std::string marker = "trevlin-private-" + fs::path(dir.Path()).filename().string();
    ASSERT_FALSE(fs::exists("/tmp/" + marker));
    WriteFile(fmt::format("/proc/{}/root/tmp/{}", pid, marker), "x");
    // A script that never fires would keep the watch going: the deadline ends it.
    RunOptions bounded;
    bounded.Deadline = std::chrono::seconds(90);
    const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-c", "1", "-o", "1", "-t",
                                    "script=test ! -e /tmp/" + marker, "-a",
                                    jdkTool("jcmd") + " <PID> VM.version", "-w", dir.Path()},
                                   bounded);
    const std::string log = StripColours(r.Err);
    ASSERT_FALSE(r.TimedOut) << log;
    ASSERT_EQ(r.ExitStatus, 0) << log;
    EXPECT_NE(log.find("The runtime has a file tree of its own (a private /tmp): the action and "
                       "script triggers run in its mount namespace"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Condition meet `When script (test ! -e /tmp/" + marker), std::string::npos)
        << log;
    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        reports.push_back(entry.path().string());
    }
    ASSERT_EQ(reports.size(), 1u) << log;
    const std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find(fmt::format("{}:\nOpenJDK", pid)), std::string::npos) << report << log;
    EXPECT_EQ(report.find("Unable to open socket file"), std::string::npos) << report;
}

}  // namespace
}  // namespace trevlin::test
