// `trevlin watch` when its runtime ends, through the built binary and real sample runtimes: the
// end noticed at once (before the next check could come), the line and the post-mortem saying
// how it ended (a status, a signal, a crash with its log, a heap dump, the out-of-memory killer of
// a real v1 memory group), and the pressure kind's readings and refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/memoryGroup.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// Longer than any wait below: a line seen before it comes from a notice, not from a check.
constexpr const char* longPeriod = "30";
constexpr auto beforeTheTick = std::chrono::seconds(25);

/// The one file in dir whose name starts with prefix, or empty text.
std::string onlyFile(const std::string& dir, const std::string& prefix) {
    std::string found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            found = entry.path().string();
        }
    }
    return found;
}

struct EndCase {
    const char* Name;
    /// How the runtime ends: its knobs and options.
    void (*Arrange)(SampleRuntimeOptions& options, const std::string& dir);
    /// Sent to the runtime by the test instead (0: none).
    int Signal;
    /// Expected after "Process N has ended: " ({pid} and {dir} filled in).
    const char* How;
    /// Expected in the post-mortem beside the line ({pid} and {dir} filled in); may be empty.
    const char* Also;
};

std::string fill(std::string_view text, std::int32_t pid, const std::string& dir) {
    std::string out(text);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{pid}", std::to_string(pid)}, {"{dir}", dir}}) {
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key)) {
            out.replace(at, key.size(), value);
        }
    }
    return out;
}

class WatchEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WatchEnd, TheEndIsNoticedAtOnceAndThePostMortemSaysHow) {
    const EndCase& c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "the kernel tells how a process ended only to root";
    }
    TempDir dir;
    const std::string reports = dir.File("reports");
    const std::string home = dir.File("runtime");
    fs::create_directories(reports);
    fs::create_directories(home);
    SampleRuntimeOptions options;
    options.StartFile = dir.File("go");
    options.WorkingDirectory = home;
    c.Arrange(options, home);
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t pid = runtime->Pid();

    auto watch =
        BackgroundProgram::StartTrevlin({"watch", "-p", std::to_string(pid), "-c", longPeriod, "-t",
                                         "cpu>1000", "-a", "true", "--post-mortem", "-w", reports});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Watching started.")) << watch->Err();
    if (c.Signal != 0) {
        ASSERT_EQ(::kill(pid, c.Signal), 0);
    } else {
        WriteFile(options.StartFile, "");
    }
    const std::string line =
        fmt::format("Process {} has ended: {}; stopping the watch", pid, fill(c.How, pid, home));
    ASSERT_TRUE(watch->WaitForErr(line, beforeTheTick)) << watch->Err() << runtime->Output();
    const RunResult ended = watch->Wait();
    EXPECT_EQ(ended.ExitStatus, 0) << ended.Err;

    const std::string postMortem = onlyFile(reports, fmt::format("watch_pid{}_end_", pid));
    ASSERT_FALSE(postMortem.empty()) << ended.Err;
    EXPECT_TRUE(postMortem.ends_with("UTC.txt")) << postMortem;
    const std::string text = ReadFile(postMortem);
    EXPECT_NE(text.find(fmt::format("process_id={}\n", pid)), std::string::npos) << text;
    EXPECT_NE(text.find("[trevlin] Ended: " + fill(c.How, pid, home) + "\n"), std::string::npos)
        << text;
    if (*c.Also != '\0') {
        EXPECT_NE(text.find(fill(c.Also, pid, home)), std::string::npos) << text;
    }
    // No action ran: the post-mortem is the only file.
    EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WatchEnd,
    ::testing::Values(
        EndCase{"ExitStatus", [](SampleRuntimeOptions& o, const std::string&) { o.ExitStatus = 3; },
                0, "exited with status 3", ""},
        EndCase{"Killed", [](SampleRuntimeOptions&, const std::string&) {}, SIGKILL,
                "killed by signal 9 (SIGKILL)", ""},
        EndCase{"CrashInItsWorkingDirectory",
                [](SampleRuntimeOptions& o, const std::string&) { o.Crash = true; }, 0,
                "crashed; its crash log {dir}/hs_err_pid{pid}.log follows",
                "[trevlin] Crash log {dir}/hs_err_pid{pid}.log ("},
        EndCase{"CrashWhereErrorFileSays",
                [](SampleRuntimeOptions& o, const std::string& d) {
                    o.Crash = true;
                    o.JavaOptions.push_back("-XX:ErrorFile=" + d + "/crash-%p.log");
                },
                0, "crashed; its crash log {dir}/crash-{pid}.log follows",
                "# A fatal error has been detected by the Java Runtime Environment"},
        EndCase{"HeapDumpOnOutOfMemoryError",
                [](SampleRuntimeOptions& o, const std::string& d) {
                    o.FillHeap = true;
                    o.JavaOptions.insert(o.JavaOptions.end(),
                                         {"-XX:+HeapDumpOnOutOfMemoryError",
                                          "-XX:HeapDumpPath=" + d, "-XX:+ExitOnOutOfMemoryError"});
                },
                0, "exited with status 3", "[trevlin] Heap dump: {dir}/java_pid{pid}.hprof ("}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.Name); });

TEST(WatchEndMemory, TheMemReportIsCompleteBeforeTheOutOfMemoryKiller) {
    if (auto available = MemoryGroup::Available(); !available) {
        GTEST_SKIP() << available.error().Message;
    }
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    auto group = MemoryGroup::Make(256 * mebibyte);
    ASSERT_TRUE(group) << group.error().Message;
    TempDir dir;
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);
    SampleRuntimeOptions options;
    options.StartFile = dir.File("go");
    options.GrowNativeMiB = 25;
    options.JoinGroupProcs = group->Procs();
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t pid = runtime->Pid();

    // A minute between checks: the killer comes long before the first. Without a limit on the
    // occurrences the watch goes on after the report, to see the end; the cooldown keeps it to
    // one report.
    auto watch = BackgroundProgram::StartTrevlin(
        {"watch", "-p", std::to_string(pid), "-c", "60", "-t", "mem>60", "-a", "echo acted <PID>",
         "--post-mortem", "-w", reports, "-o", "0", "--cooldown", "600"});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Watching started.")) << watch->Err();
    WriteFile(options.StartFile, "");
    const std::string ended = fmt::format(
        "Process {} has ended: killed by the out-of-memory killer of memory group {} (limit 256 "
        "MiB); stopping the watch",
        pid, group->Name());
    ASSERT_TRUE(watch->WaitForErr(ended, std::chrono::seconds(50))) << watch->Err();
    const RunResult result = watch->Wait();
    const std::string log = StripColours(result.Err);
    const auto saved = log.find("Action output saved to");
    ASSERT_NE(saved, std::string::npos) << log;
    EXPECT_LT(saved, log.find(ended)) << log;

    const std::string report = onlyFile(reports, fmt::format("watch_pid{}_00_", pid));
    ASSERT_FALSE(report.empty()) << log;
    const std::string text = ReadFile(report);
    EXPECT_NE(text.find(fmt::format("acted {}\n", pid)), std::string::npos) << text;
    EXPECT_NE(text.find("[trevlin] Fired: mem "), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format(
                  "[trevlin] Memory group {} (cgroup v1): limit 256.0 MiB, usage ", group->Name())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[trevlin]   rss "), std::string::npos) << text;

    const std::string postMortem =
        ReadFile(onlyFile(reports, fmt::format("watch_pid{}_end_", pid)));
    EXPECT_NE(postMortem.find("[trevlin] Ended: killed by the out-of-memory killer"),
              std::string::npos)
        << postMortem;
    EXPECT_NE(postMortem.find("[trevlin] At the last check:\n[trevlin] Memory group "),
              std::string::npos)
        << postMortem;
}

TEST(WatchPressure, ReadsTheKernelsFigureAndRefusesEqualsAndValuesAbove100) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    struct Refusal {
        const char* Trigger;
        const char* Says;
    };
    for (const Refusal& r :
         {Refusal{"pressure=5", "fires only above (>) or below (<) its value"},
          Refusal{"pressure>101", "a pressure percentage is at most 100, not 101"}}) {
        SCOPED_TRACE(r.Trigger);
        const RunResult refused = RunTrevlin({"watch", "-p", pid, "-t", r.Trigger, "-a", "true"});
        EXPECT_NE(refused.ExitStatus, 0);
        EXPECT_NE(StripColours(refused.Err).find(r.Says), std::string::npos) << refused.Err;
    }

    // A share of stalled time is never 100% or more: the trigger fires at the first check, and
    // its value line names where the figure came from.
    TempDir dir;
    const RunResult fired = RunTrevlin({"watch", "-p", pid, "-c", "1", "-t", "pressure<100", "-a",
                                        "true", "--history", "1", "-w", dir.Path(), "-d"});
    ASSERT_EQ(fired.ExitStatus, 0) << fired.Err;
    const std::string report = onlyFile(dir.Path(), "watch_pid");
    ASSERT_FALSE(report.empty()) << fired.Err;
    const std::string text = ReadFile(report);
    EXPECT_TRUE(text.find("[trevlin] Fired: pressure ") != std::string::npos &&
                (text.find("% < 100% (cgroup v2 ") != std::string::npos ||
                 text.find("% < 100% (the machine's)") != std::string::npos))
        << text;
}

}  // namespace
}  // namespace trevlin::test
