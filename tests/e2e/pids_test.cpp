// `trevlin pids` against a real sample runtime. Other runtimes may run on the machine at the same
// time, so the tests look for the lines of their own runtime.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// --json: standard output is one JSON array and nothing else (no banner, no empty lines), each
// runtime an object with every key of its record in record order; the log stays on standard error.
TEST(Pids, JsonListsEveryRecordAndNothingElse) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Message;
    const std::vector<std::string> keys = {"pid",           "varn_cmd",        "varn_home",
                                           "varn_version",  "memory_reserved", "memory_virtual",
                                           "cpus_count",    "total_memory",    "thread_count",
                                           "user_owner",    "current_user",    "java_home",
                                           "java_sdk_home", "java_exec",       "java_version",
                                           "apps_count"};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pids", "--json"}, std::vector<std::string>{"-d", "p", "--json"},
          std::vector<std::string>{"pids", "--json", "--script", "extra"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const auto parsed = nlohmann::ordered_json::parse(r.Out, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << r.Out;
        EXPECT_TRUE(r.Out.starts_with("[\n{\n\t\"pid\": ")) << r.Out;
        EXPECT_TRUE(r.Out.ends_with("}\n]\n")) << r.Out;
        const nlohmann::ordered_json* own = nullptr;
        for (const auto& record : parsed) {
            std::vector<std::string> got;
            for (const auto& [key, value] : record.items()) {
                got.push_back(key);
            }
            EXPECT_EQ(got, keys);
            if (record.value("pid", 0) == runtime->Pid()) {
                own = &record;
            }
        }
        ASSERT_NE(own, nullptr) << r.Out;
        EXPECT_EQ((*own)["varn_home"], runtime->Home());
        EXPECT_EQ((*own)["varn_version"], "4.2.2");
        EXPECT_TRUE((*own)["thread_count"].is_number_integer());
        EXPECT_GT((*own)["thread_count"].get<int>(), 0);
        EXPECT_EQ((*own)["apps_count"], 2);
        const bool debug = args.front() == "-d";
        EXPECT_EQ(r.Err.find(fmt::format("{{{} ", runtime->Pid())) != std::string::npos, debug)
            << r.Err;
    }
}

// With no runtime to be seen (a pid namespace of its own, with its own /proc) the array is empty
// and the status 1; without --json the listing is empty and the status 0.
TEST(Pids, JsonWithoutRuntimeIsAnEmptyArrayAndStatusOne) {
    const RunResult probe =
        RunProgram("unshare", {"--pid", "--fork", "--mount", "--mount-proc", "true"});
    if (probe.ExitStatus != 0) {
        GTEST_SKIP() << "unshare cannot make pid and mount namespaces here: " << probe.Err;
    }
    const RunResult json = RunProgram("unshare", {"--pid", "--fork", "--mount", "--mount-proc",
                                                  TREVLIN_BINARY, "pids", "--json", "--script"});
    EXPECT_EQ(json.ExitStatus, 1) << json.Err;
    EXPECT_EQ(json.Out, "[]\n");
    const RunResult plain = RunProgram("unshare", {"--pid", "--fork", "--mount", "--mount-proc",
                                                   TREVLIN_BINARY, "pids", "--script"});
    EXPECT_EQ(plain.ExitStatus, 0) << plain.Err;
    EXPECT_EQ(plain.Out, cmd::Banner("1.1.0") + "\n\n");
}

}  // namespace
}  // namespace trevlin::test
