// `trevlin watch` naming threads and taking evidence in series, against real sample runtimes: the
// busiest-threads section (--threads) with a spinning named thread, the threadcpu trigger on it
// and on an idle runtime, the throttled trigger for a runtime held to a fifth of a core by a v1
// cpu cgroup (root only), and --repeat with --gap, run to its end and stopped half-way.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A spinning runtime, whose thread "busy-0" keeps one core busy, and an idle one, shared by the
/// suite.
class WatchThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SampleRuntimeOptions spinning;
        spinning.SpinningThread = "busy-0";
        auto started = SampleRuntime::Start(spinning);
        ASSERT_TRUE(started.has_value()) << started.error().Message;
        spinner = new SampleRuntime(std::move(*started));
        auto idleStarted = SampleRuntime::Start();
        ASSERT_TRUE(idleStarted.has_value()) << idleStarted.error().Message;
        idle = new SampleRuntime(std::move(*idleStarted));
    }
    static void TearDownTestSuite() {
        delete spinner;
        spinner = nullptr;
        delete idle;
        idle = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(spinner, nullptr);
        ASSERT_NE(idle, nullptr);
    }

    static std::vector<std::string> watchArgs(std::int32_t pid, const std::string& action,
                                              const std::string& workDir,
                                              const std::vector<std::string>& more) {
        std::vector<std::string> args = {
            "watch", "--script", "-p", std::to_string(pid), "-a", action, "-c", "1", "-w", workDir};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static inline SampleRuntime* spinner = nullptr;
    static inline SampleRuntime* idle = nullptr;
    TempDir dir;
};

/// Returns the one report of pid in dir, or empty text (a failure recorded) when there is not one.
std::string onlyReport(const std::string& dir, std::int32_t pid) {
    const auto reports = ReportsOf(dir, pid);
    EXPECT_EQ(reports.size(), 1u);
    return reports.size() == 1 ? ReadFile(reports.front()) : std::string();
}

struct ThreadRow {
    std::int32_t tid = 0;
    std::string nid;
    double percent = 0;
    std::string name;
};

/// Returns the rows of the busiest-threads section of a report, in order.
std::vector<ThreadRow> threadRows(const std::string& report) {
    static const std::regex row(R"(^\[trevlin\] +([0-9]+) (nid=0x[0-9a-f]+) +([0-9.]+)%  (.*)$)");
    std::vector<ThreadRow> rows;
    const auto start = report.find("[trevlin] Busiest threads since the previous check (");
    if (start == std::string::npos) {
        return rows;
    }
    for (const auto& line : util::Split(report.substr(start), "\n")) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows.push_back({std::stoi(m[1].str()), m[2].str(), std::stod(m[3].str()), m[4].str()});
        }
    }
    return rows;
}

TEST_F(WatchThreads, TheSectionNamesTheSpinningThreadFirstWithItsNid) {
    // threadcpu fires at the first check, so the section measures the second after it.
    const RunResult r = RunTrevlin(watchArgs(spinner->Pid(), "echo dump", dir.Path(),
                                             {"-t", "threadcpu>50", "--threads", "3"}));
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string report = onlyReport(dir.Path(), spinner->Pid());
    EXPECT_NE(report.find("dump\n[trevlin] Busiest threads since the previous check ("),
              std::string::npos)
        << report;
    const auto rows = threadRows(report);
    ASSERT_EQ(rows.size(), 3u) << report;
    EXPECT_EQ(rows[0].name, "busy-0") << report;
    EXPECT_EQ(rows[0].nid, fmt::format("nid=0x{:x}", rows[0].tid));
    // One core, as far as a loaded machine lets it run.
    EXPECT_GT(rows[0].percent, 50) << report;
    EXPECT_LT(rows[0].percent, 110) << report;
    EXPECT_TRUE(fs::exists(fmt::format("/proc/{}/task/{}", spinner->Pid(), rows[0].tid)));
    EXPECT_GE(rows[0].percent, rows[1].percent);
    EXPECT_GE(rows[1].percent, rows[2].percent);
    // The value line names the thread too.
    EXPECT_NE(StripColours(r.Err).find(fmt::format("(thread {} busy-0) > 50%", rows[0].tid)),
              std::string::npos)
        << r.Err;
}

TEST_F(WatchThreads, ThreadcpuStaysQuietOnAnIdleRuntime) {
    // The time trigger ends the watch after some checks; threadcpu never fires before it.
    const RunResult r = RunTrevlin(
        watchArgs(idle->Pid(), "echo dump", dir.Path(),
                  {"-t", "threadcpu>50", "-t", "time=4", "--history", "10", "--threads", "2"}));
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string report = onlyReport(dir.Path(), idle->Pid());
    EXPECT_NE(report.find("[trevlin] Fired: time "), std::string::npos) << report;
    static const std::regex value(R"(  ([0-9.]+)% \(thread [0-9]+ .*\)  )");
    int readings = 0;
    for (const auto& line : util::Split(report, "\n")) {
        std::smatch m;
        if (std::regex_search(line, m, value)) {
            ++readings;
            EXPECT_LT(std::stod(m[1].str()), 50) << line;
        }
    }
    EXPECT_GE(readings, 2) << report;
    // Not the first check: the section measures from the check before.
    EXPECT_EQ(threadRows(report).size(), 2u) << report;
}

/// A v1 cpu cgroup below this process's own, held to quota of period microseconds; removed when
/// the guard goes (after the runtime in it has ended).
class CpuCgroup {
public:
    static util::Result<std::unique_ptr<CpuCgroup>> Make(int quota, int period) {
        if (::geteuid() != 0) {
            return util::Fail("making a cgroup needs root");
        }
        std::ifstream mountinfo("/proc/self/mountinfo");
        std::ifstream cgroupFile("/proc/self/cgroup");
        std::string line;
        std::optional<std::string> mountPoint;
        static const std::regex cpuMount(R"(^\S+ \S+ \S+ / (\S+) .* - cgroup \S+ (\S+)$)");
        while (std::getline(mountinfo, line)) {
            std::smatch m;
            if (std::regex_match(line, m, cpuMount)) {
                for (const auto& option : util::Split(m[2].str(), ",")) {
                    if (option == "cpu") {
                        mountPoint = m[1].str();
                    }
                }
            }
        }
        std::optional<std::string> own;
        while (std::getline(cgroupFile, line)) {
            const auto parts = util::Split(line, ":");
            if (parts.size() >= 3) {
                for (const auto& controller : util::Split(parts[1], ",")) {
                    if (controller == "cpu") {
                        own = line.substr(parts[0].size() + parts[1].size() + 2);
                    }
                }
            }
        }
        if (!mountPoint || !own) {
            return util::Fail("this machine has no cgroup v1 cpu hierarchy mounted at its root");
        }
        auto made = std::make_unique<CpuCgroup>();
        made->Path = fmt::format("{}/trevlin-test-{}", *own == "/" ? "" : *own, ::getpid());
        made->Dir = *mountPoint + made->Path;
        if (::mkdir(made->Dir.c_str(), 0755) != 0) {
            return util::Fail(fmt::format("mkdir {}: {}", made->Dir, std::strerror(errno)));
        }
        std::ofstream(made->Dir + "/cpu.cfs_period_us") << period << "\n";
        std::ofstream(made->Dir + "/cpu.cfs_quota_us") << quota << "\n";
        if (util::Trim(ReadFile(made->Dir + "/cpu.cfs_quota_us")) != std::to_string(quota)) {
            return util::Fail(fmt::format("the quota of {} did not take", made->Dir));
        }
        return made;
    }
    ~CpuCgroup() {
        if (!Dir.empty()) {
            ::rmdir(Dir.c_str());
        }
    }

    std::string Path;  ///< as the kernel names it
    std::string Dir;   ///< its directory
};

TEST_F(WatchThreads, ThrottledFiresForARuntimeHeldToAFifthOfACore) {
    auto cgroup = CpuCgroup::Make(20000, 100000);
    if (!cgroup) {
        GTEST_SKIP() << "no v1 cpu cgroup of our own can be made here: " << cgroup.error().Message;
    }
    // The runtime enters the cgroup before java starts, so every thread of it is held there.
    TempDir launch;
    const std::string java = launch.WriteFile(
        "java",
        fmt::format("#!/bin/sh\necho $$ > '{}/cgroup.procs' || exit 125\nexec '{}' \"$@\"\n",
                    (*cgroup)->Dir, TREVLIN_SAMPLE_JAVA));
    fs::permissions(java, fs::perms::owner_all);
    SampleRuntimeOptions options;
    options.Java = java;
    options.SpinningThread = "held-back";
    auto held = SampleRuntime::Start(options);
    ASSERT_TRUE(held) << held.error().Message;

    const RunResult r = RunTrevlin(watchArgs(held->Pid(), "echo dump", dir.Path(),
                                             {"-t", "throttled>30", "--history", "3", "-d"}));
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string report = onlyReport(dir.Path(), held->Pid());
    static const std::regex fired(
        R"(\[trevlin\] Fired: throttled ([0-9.]+)% \(([0-9]+) ms\) > 30% \(cgroup v1 (\S+)\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, fired)) << report;
    EXPECT_GT(std::stod(m[1].str()), 30);
    EXPECT_GT(std::stoll(m[2].str()), 0);
    EXPECT_EQ(m[3].str(), (*cgroup)->Path);
    held->Stop();

    // The idle runtime's group has no quota: it reads 0, and the debug line says why.
    TempDir other;
    const RunResult quiet =
        RunTrevlin(watchArgs(idle->Pid(), "echo dump", other.Path(), {"-t", "throttled<1", "-d"}));
    ASSERT_EQ(quiet.ExitStatus, 0) << quiet.Err;
    EXPECT_NE(StripColours(quiet.Err).find("no CPU quota applies"), std::string::npos) << quiet.Err;
    EXPECT_NE(StripColours(quiet.Err).find("throttled 0.0% (0 ms) < 1%"), std::string::npos)
        << quiet.Err;
}

/// Returns the times of the run headers of a report, in order, as seconds since the epoch.
std::vector<std::time_t> runTimes(const std::string& report, int runs) {
    static const std::regex header(
        R"(\[trevlin\] Run ([0-9]+) of ([0-9]+) at ([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) UTC)");
    std::vector<std::time_t> times;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), header);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        EXPECT_EQ(std::stoi(m[1].str()), static_cast<int>(times.size()) + 1);
        EXPECT_EQ(std::stoi(m[2].str()), runs);
        std::tm tm{};
        tm.tm_year = std::stoi(m[3].str()) - 1900;
        tm.tm_mon = std::stoi(m[4].str()) - 1;
        tm.tm_mday = std::stoi(m[5].str());
        tm.tm_hour = std::stoi(m[6].str());
        tm.tm_min = std::stoi(m[7].str());
        tm.tm_sec = std::stoi(m[8].str());
        times.push_back(::timegm(&tm));
    }
    return times;
}

TEST_F(WatchThreads, RepeatWritesEachRunIntoTheOneReportGapApart) {
    // The second run fails: the closing line names it.
    const std::string action =
        WriteScript(dir, "run.sh", "echo \"run $TREVLIN_RUN\"\n[ \"$TREVLIN_RUN\" != 2 ]\n");
    TempDir work;
    const RunResult r = RunTrevlin(watchArgs(idle->Pid(), action, work.Path(),
                                             {"-t", "time=1", "--repeat", "3", "--gap", "2"}));
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string report = onlyReport(work.Path(), idle->Pid());
    const auto times = runTimes(report, 3);
    ASSERT_EQ(times.size(), 3u) << report;
    EXPECT_GE(times[1] - times[0], 1) << report;
    EXPECT_GE(times[2] - times[1], 1) << report;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_NE(report.find(fmt::format(" UTC\nrun {}\n", k)), std::string::npos) << report;
    }
    EXPECT_NE(report.find("run 3\n[trevlin] Action ended: run 2 of 3: exit status 1 after "),
              std::string::npos)
        << report;
    EXPECT_EQ(CountOf(report, "[trevlin] Action ended: "), 1u) << report;
}

TEST_F(WatchThreads, AStopDuringASeriesKeepsTheRunsDoneAndStartsNoMore) {
    const std::string action = WriteScript(dir, "run.sh", "echo \"run $TREVLIN_RUN\"\n");
    TempDir work;
    auto watch = BackgroundProgram::StartTrevlin(
        watchArgs(idle->Pid(), action, work.Path(),
                  {"-t", "time=1", "--repeat", "5", "--gap", "3", "--occurrences", "0"}));
    ASSERT_TRUE(watch) << watch.error().Message;
    // Stopped in the gap after the second run.
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reports = ReportsOf(work.Path(), idle->Pid());
        report = reports.empty() ? std::string() : ReadFile(reports.front());
        if (report.find("run 2\n") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(report.find("run 2\n"), std::string::npos) << report;
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait();
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    report = onlyReport(work.Path(), idle->Pid());
    EXPECT_EQ(runTimes(report, 5).size(), 2u) << report;
    EXPECT_NE(report.find("run 1\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("run 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("run 2\n[trevlin] Action ended: runs 3 to 5 of 5 not started after "),
              std::string::npos)
        << report;
    EXPECT_NE(StripColours(r.Err).find("ran 2 of 5 times: the watch was asked to stop"),
              std::string::npos)
        << r.Err;
    // The watch ends at the stop, after the one firing it was in.
    EXPECT_NE(StripColours(r.Err).find(
                  fmt::format("Stop watching PID {}. Number of executions 1.", idle->Pid())),
              std::string::npos)
        << r.Err;
}

}  // namespace
}  // namespace trevlin::test
