// `trevlin pids` against a real sample runtime. Other runtimes may run on the machine at the same
// time, so the tests look for the lines of their own runtime.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string_view>

#include "cmd/root.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"

namespace trevlin::test {
namespace {

TEST(Pids, ListsTheSampleRuntimeAndLogsItsRecordWithDebug) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message;
    const std::string line = fmt::format("\n{} 4.2.2 {}\n", runtime->Pid(), runtime->Home());

    // An extra argument and the alias change nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pids"}, std::vector<std::string>{"p", "extra", "--script"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 0);
        EXPECT_TRUE(r.Out.starts_with(cmd::Banner("1.1.0") + "\n")) << r.Out;
        EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
        EXPECT_TRUE(r.Out.ends_with("\n\n")) << r.Out;
        EXPECT_EQ(r.Err.find("DEBU"), std::string::npos) << r.Err;
    }

    const RunResult debug = RunTrevlin({"pids", "-d"});
    EXPECT_EQ(debug.ExitStatus, 0);
    EXPECT_NE(debug.Out.find(line), std::string::npos) << debug.Out;
    // Discovery may take more than a second on a loaded machine, so the time is not compared.
    const std::regex record(
        fmt::format("DEBU\x1b\\[0m\\[[0-9]{{4}}\\] \\{{{} [^\n]* 4\\.2\\.2 ", runtime->Pid()));
    EXPECT_TRUE(std::regex_search(debug.Err, record)) << debug.Err;

    // With both streams in one pipe, each runtime's record comes right before its line: in this
    // listing and in the one of a watch whose pid is not a runtime.
    auto second = SampleRuntime::Start();
    ASSERT_TRUE(second.has_value()) << second.error().Message;
    for (const char* command :
         {R"(exec "$0" -d pids 2>&1)", R"(exec "$0" -d watch -p 1 -t time=5 -a x 2>&1)"}) {
        SCOPED_TRACE(command);
        const RunResult both = RunProgram("/bin/sh", {"-c", command, TREVLIN_BINARY});
        // The watch lists the runtimes because pid 1 is none of them, which is a failure.
        const bool watch = std::string_view(command).find("watch") != std::string_view::npos;
        EXPECT_EQ(both.ExitStatus, watch ? 1 : 0);
        std::size_t after = 0;
        for (const int pid : std::set<int>{runtime->Pid(), second->Pid()}) {
            const auto logged = both.Out.find(fmt::format("] {{{} ", pid), after);
            ASSERT_NE(logged, std::string::npos) << both.Out;
            after = both.Out.find(fmt::format("\n{} ", pid), logged);
            ASSERT_NE(after, std::string::npos) << both.Out;
        }
    }
}

}  // namespace
}  // namespace trevlin::test
