// One discovery per run, through the binary: a runtime whose own program notes each "-version"
// run shows how often each command line asks it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "-version" runs that the trevlin run with this pid made: the runtime's program notes its
// parent's pid for each run. Other trevlin runs on this machine (other tests) may run it too.
int countRuns(const std::string& path, std::int32_t trevlin) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    const auto lines = util::Split(ReadFile(path), "\n");
    return static_cast<int>(std::count(lines.begin(), lines.end(), std::to_string(trevlin)));
}

TEST(DiscoveryOnce, EveryCommandLineAsksEachJavaOnce) {
    TempDir dir;
    const std::string counter = dir.File("version-runs");
    // A stand-in runtime whose own program notes the pid of the trevlin that runs it with
    // -version (its parent, as this machine's /proc shows it).
    const std::string java = dir.File("bin/java");
    fs::create_directories(dir.File("bin"));
    fs::copy_file(TREVLIN_TEST_FAKE_JAVA, java);
    fs::permissions(java, fs::perms::owner_all);
    dir.WriteFile("bin/java.sh", fmt::format("read -r line < /proc/self/stat\n"
                                             "set -- $line\n"
                                             "echo \"$4\" >> '{}'\n"
                                             "echo 'openjdk version \"17.0.9\"' >&2\n",
                                             counter));
    // A home of its own, so its log lines are told apart from other runtimes' on this machine.
    const std::string home = dir.File("home");
    fs::copy(SampleRuntimeHome(), home, fs::copy_options::recursive);
    auto runtime = BackgroundProgram::Start(java, {"-Dvarn.home=" + home, "Main"});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());

    const std::string pidsLine = fmt::format("\n{} 4.2.2 {}\n", pid, home);
    const std::string watchLine = fmt::format("\n{} {}\n", pid, home);
    const struct {
        std::vector<std::string> args;
        int status;
        int runs;
        std::string shows;  // a line of standard output; empty: none looked for
    } cases[] = {
        {{"pids"}, 0, 1, pidsLine},
        {{"pids", "--script"}, 0, 1, pidsLine},
        {{"watch", "-p", pid, "-t", "time=1", "-c", "1", "-o", "1", "-a", "true", "-w", dir.Path()},
         0,
         1,
         ""},
        {{"watch", "-p", "1", "-t", "time=1", "-a", "true"}, 1, 1, watchLine},    // no runtime
        {{"watch", "--test", "-p", pid, "-t", "cpu>1", "-a", "true"}, 0, 1, ""},  // the offer's
        {{"interactive"}, 1, 1, ""},  // no terminal: the menu cannot be shown
        {{"update"}, 1, 1, ""},       // this build's service never resolves
        {{"help", "pids"}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A discovery asks every runtime on the machine, and others' runtimes that never answer
        // (other tests') may use up its time before this one's query starts: a run that asked
        // nothing is made again, as long as a query was expected.
        const auto end = std::chrono::steady_clock::now() + 120s;
        RunResult r;
        int runs = 0;
        do {
            auto trevlin = BackgroundProgram::StartTrevlin(c.args);
            ASSERT_TRUE(trevlin) << trevlin.error().Message;
            const std::int32_t trevlinPid = trevlin->Pid();
            r = trevlin->Wait(120s);
            runs = countRuns(counter, trevlinPid);
        } while (runs == 0 && c.runs > 0 && std::chrono::steady_clock::now() < end);
        EXPECT_EQ(r.ExitStatus, c.status) << r.Out << r.Err;
        EXPECT_EQ(runs, c.runs) << r.Err;
        EXPECT_NE(r.Out.find(c.shows), std::string::npos) << r.Out;
    }

    // The one discovery happens where the offer needs it: its log line comes before the offer's,
    // and the command's listing follows both.
    const RunResult debug = RunTrevlin({"pids", "-d"});
    const std::string err = StripColours(debug.Err);
    const std::string found = "Found varn-module-boot-ee-*.jar files [" + home + "/";
    const auto first = err.find(found);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(found, first + 1), std::string::npos) << err;
    const auto offer = err.find("] Version 1.1.0");
    ASSERT_NE(offer, std::string::npos) << err;
    EXPECT_LT(first, offer) << err;
    EXPECT_LT(err.find("Debug enabled."), first) << err;
    EXPECT_NE(debug.Out.find(pidsLine), std::string::npos) << debug.Out;
}

}  // namespace
}  // namespace trevlin::test
