// One discovery per run, through the binary: a sample runtime whose java program word is a script
// that counts its "-version" runs shows how often each command line asks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// The "-version" runs of the script made by the trevlin run with this tag: the script writes one
// line per run with the tag it inherited. Other trevlin runs on this machine (other tests) may
// run it too; their lines carry no tag.
int countRuns(const std::string& path, const std::string& tag) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    const auto lines = util::Split(ReadFile(path), "\n");
    return static_cast<int>(std::count(lines.begin(), lines.end(), tag));
}

TEST(DiscoveryOnce, EveryCommandLineAsksEachJavaOnce) {
    TempDir dir;
    const std::string counter = dir.File("version-runs");
    // The script stays the program word on the runtime's command line: exec -a keeps its path as
    // argument zero while the real java runs.
    const std::string java = dir.WriteFile(
        "counting-java", fmt::format("#!/bin/bash\n"
                                     "if [ \"$1\" = -version ]; then\n"
                                     "    echo \"${{DISCOVERY_ONCE_TAG:-}}\" >> '{}'\n"
                                     "fi\n"
                                     "exec -a \"$0\" '{}' \"$@\"\n",
                                     counter, TREVLIN_SAMPLE_JAVA));
    fs::permissions(java, fs::perms::owner_exec, fs::perm_options::add);
    // A home of its own, so its log lines are told apart from other runtimes' on this machine.
    const std::string home = dir.File("home");
    fs::copy(SampleRuntimeHome(), home, fs::copy_options::recursive);
    SampleRuntimeOptions options;
    options.Java = java;
    options.Home = home;
    auto runtime = SampleRuntime::Start(options);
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
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::string tag = "case " + std::to_string(++n);
        RunOptions tagged;
        tagged.Env["DISCOVERY_ONCE_TAG"] = tag;
        const RunResult r = RunTrevlin(c.args, tagged);
        EXPECT_EQ(r.ExitStatus, c.status) << r.Out << r.Err;
        EXPECT_EQ(countRuns(counter, tag), c.runs) << r.Err;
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
