// `trevlin watch` choosing its runtime by pid file or by command-line text, through the built
// binary and real sample runtimes: a watch that follows a runtime stopped and started again (in
// the foreground and as a daemon copy), the choice among zero, one and two matching runtimes,
// hostile pid files, and the option combinations that are refused.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

/// A text no other test's runtime has on its command line: the runtimes of a case are started
/// with it, and the watch looks for it.
std::string uniqueTag(const std::string& name) {
    static std::atomic<int> next{0};
    return fmt::format("-Dfollow.tag={}.{}.{}.", name, ::getpid(), next++);
}

/// A copy of the fixture home under dir, so that a second runtime is told apart by its home.
std::string copiedHome(const TempDir& dir) {
    const std::string home = dir.File("home2");
    fs::copy(SampleRuntimeHome(), home, fs::copy_options::recursive);
    return home;
}

/// The report header line that names the runtime home.
std::string homeLine(const std::string& home) { return "varn_home=" + home + "\n"; }

/// Starts a sample runtime that writes its pid into pidFile, as a service does, in home (the
/// fixture's when empty).
util::Result<SampleRuntime> startWritingPid(const std::string& pidFile,
                                            const std::string& home = {}) {
    SampleRuntimeOptions options;
    options.PidFile = pidFile;
    options.Home = home;
    return SampleRuntime::Start(options);
}

TEST(WatchFollow, PidFileWatchFollowsTheRuntimeAcrossARestart) {
    TempDir dir;
    const std::string pidFile = dir.File("runtime.pid");
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);

    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t firstPid = runtime->Pid();

    auto watch =
        BackgroundProgram::StartTrevlin({"watch", "--pid-file", pidFile, "--follow", "-t", "time=1",
                                         "-o", "0", "-a", "echo acting on <PID>", "-w", reports});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(WaitForReports(reports, firstPid, 2)) << watch->Err();
    EXPECT_NE(
        watch->Err().find(fmt::format("  Runtime: the one whose pid is in {}, followed across "
                                      "restarts",
                                      pidFile)),
        std::string::npos)
        << watch->Err();

    runtime->Stop();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Process {} has ended: ", firstPid))) << watch->Err();
    const std::size_t firstReports = ReportsOf(reports, firstPid).size();

    // The restarted runtime lives in another home, so its reports' header tells it apart.
    const std::string secondHome = copiedHome(dir);
    auto restarted = startWritingPid(pidFile, secondHome);
    ASSERT_TRUE(restarted) << restarted.error().Message;
    const std::int32_t secondPid = restarted->Pid();
    ASSERT_NE(secondPid, firstPid);
    ASSERT_TRUE(WaitForReports(reports, secondPid, 2)) << watch->Err();
    EXPECT_TRUE(watch->WaitForErr(fmt::format("Watching process {} (was {})", secondPid, firstPid)))
        << watch->Err();

    const auto after = ReportsOf(reports, secondPid);
    const std::string report = ReadFile(after.front());
    EXPECT_NE(report.find(fmt::format("process_id={}\n", secondPid)), std::string::npos) << report;
    EXPECT_NE(report.find(homeLine(secondHome)), std::string::npos) << report;
    EXPECT_NE(report.find(fmt::format("acting on {}\n", secondPid)), std::string::npos) << report;
    // The occurrence count carries over: the new process's first report goes on from the last.
    EXPECT_NE(after.front().find(fmt::format("_pid{}_{:02d}_", secondPid, firstReports)),
              std::string::npos)
        << after.front();
    // Nothing was reported while no runtime ran.
    EXPECT_EQ(ReportsOf(reports, firstPid).size(), firstReports);

    watch->Signal(SIGTERM);
    const RunResult ended = watch->Wait();
    EXPECT_EQ(ended.ExitStatus, 0) << ended.Err;
    EXPECT_NE(StripColours(ended.Err).find(fmt::format("Stop watching PID {}.", secondPid)),
              std::string::npos)
        << ended.Err;
}

// The reports --keep counts and the figures --history keeps belong to the watch, not to one
// process: the restarted runtime's reports push out the ended one's.
TEST(WatchFollow, KeptReportsAndHistoryCarryOverARestart) {
    TempDir dir;
    const std::string pidFile = dir.File("runtime.pid");
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);

    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t firstPid = runtime->Pid();

    auto watch = BackgroundProgram::StartTrevlin(
        {"watch", "--script", "--pid-file", pidFile, "--follow", "-t", "time=1", "-c", "1", "-o",
         "0", "--keep", "2", "--history", "3", "-a", "echo acting on <PID>", "-w", reports});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Action output saved to", 2)) << watch->Err();
    runtime->Stop();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Process {} has ended: ", firstPid))) << watch->Err();
    ASSERT_FALSE(ReportsOf(reports, firstPid).empty());

    auto restarted = startWritingPid(pidFile);
    ASSERT_TRUE(restarted) << restarted.error().Message;
    const std::int32_t secondPid = restarted->Pid();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Watching process {} (was {})", secondPid, firstPid)))
        << watch->Err();
    // Two reports of the new process, each followed by its pruning, leave none of the old one's.
    ASSERT_TRUE(watch->WaitForErr(fmt::format("_pid{}_", secondPid), 3)) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult ended = watch->Wait();
    EXPECT_EQ(ended.ExitStatus, 0) << ended.Err;

    EXPECT_TRUE(ReportsOf(reports, firstPid).empty()) << ended.Err;
    const auto kept = ReportsOf(reports, secondPid);
    ASSERT_EQ(kept.size(), 2u) << ended.Err;
    // The figures kept go on into the new process's reports.
    const std::string report = ReadFile(kept.back());
    EXPECT_NE(report.find("[trevlin]"), std::string::npos) << report;
    EXPECT_NE(report.find(fmt::format("acting on {}\n", secondPid)), std::string::npos) << report;
    EXPECT_NE(StripColours(ended.Err).find(
                  fmt::format("Removed old report {}/watch_pid{}_", reports, firstPid)),
              std::string::npos)
        << ended.Err;
}

// The first report after a restart holds figures measured on the process that ended: a pid column
// says which process each row is of.
TEST(WatchFollow, HistoryRowsOfTheEndedProcessNameIt) {
    TempDir dir;
    const std::string pidFile = dir.File("runtime.pid");
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);
    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t firstPid = runtime->Pid();

    auto watch = BackgroundProgram::StartTrevlin(
        {"watch", "--script", "--pid-file", pidFile, "--follow", "-t", "time=1", "-c", "1", "-o",
         "0", "--history", "10", "-a", "echo acting", "-w", reports});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Action output saved to", 2)) << watch->Err();
    runtime->Stop();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Process {} has ended: ", firstPid))) << watch->Err();
    auto restarted = startWritingPid(pidFile);
    ASSERT_TRUE(restarted) << restarted.error().Message;
    const std::int32_t secondPid = restarted->Pid();
    ASSERT_TRUE(watch->WaitForErr(
        fmt::format("Action output saved to {}/watch_pid{}_", reports, secondPid)))
        << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult ended = watch->Wait();
    EXPECT_EQ(ended.ExitStatus, 0) << ended.Err;

    const auto before = ReportsOf(reports, firstPid);
    ASSERT_GE(before.size(), 2U);
    // Before the restart, one process: no pid column.
    EXPECT_EQ(ReadFile(before.back()).find("  pid  "), std::string::npos)
        << ReadFile(before.back());
    const auto after = ReportsOf(reports, secondPid);
    ASSERT_FALSE(after.empty());
    const std::string report = ReadFile(after.front());
    EXPECT_NE(report.find("[trevlin] time (UTC)           pid"), std::string::npos) << report;
    // Rows of the ended process, then the new one's (the new triggers may wait a check first).
    const std::regex row(R"(\[trevlin\] [0-9-]+ [0-9:]+  ([0-9]+) +(fired|waiting))");
    std::vector<std::string> pids;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), row);
         it != std::sregex_iterator(); ++it) {
        pids.push_back((*it)[1].str());
    }
    const std::string first = std::to_string(firstPid);
    const std::string second = std::to_string(secondPid);
    ASSERT_GE(pids.size(), 3U) << report;
    EXPECT_EQ(pids.front(), first) << report;
    EXPECT_EQ(pids.back(), second) << report;
    EXPECT_TRUE(std::is_partitioned(pids.begin(), pids.end(), [&first](const std::string& p) {
        return p == first;
    })) << report;
}

TEST(WatchFollow, FollowingWatchWaitsForARuntimeThatIsNotThereYet) {
    TempDir dir;
    const std::string pidFile = dir.File("later.pid");
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);
    auto watch =
        BackgroundProgram::StartTrevlin({"watch", "--pid-file", pidFile, "--follow", "-t", "time=1",
                                         "-o", "2", "-a", "echo <PID>", "-w", reports, "-c", "1"});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Waiting for a runtime whose pid is in " + pidFile))
        << watch->Err();

    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    // The occurrence limit ends the watch by itself.
    const RunResult ended = watch->Wait();
    EXPECT_EQ(ended.ExitStatus, 0) << ended.Err;
    const std::string err = StripColours(ended.Err);
    EXPECT_NE(err.find(fmt::format("Watching process {}", runtime->Pid())), std::string::npos)
        << err;
    EXPECT_EQ(err.find("(was "), std::string::npos) << err;
    EXPECT_EQ(ReportsOf(reports, runtime->Pid()).size(), 2u);
}

TEST(WatchFollow, MatchChoosesTheOneRuntimeWhoseCommandLineHasTheText) {
    const std::string tag = uniqueTag("match");
    TempDir dir;
    const auto watchOnce = [&dir](const std::string& text) {
        // Run as root, a watch takes a matching process only of the user named.
        return RunTrevlin({"watch", "--match", text, "--user", std::to_string(::geteuid()), "-t",
                           "time=1", "-o", "1", "-a", "echo matched <PID>", "-w", dir.Path()});
    };

    // None running yet.
    const RunResult none = watchOnce(tag);
    EXPECT_EQ(none.ExitStatus, 1);
    EXPECT_NE(StripColours(none.Err).find(fmt::format("No Varn runtime that matches \"{}\"", tag)),
              std::string::npos)
        << none.Err;
    EXPECT_NE(StripColours(none.Err).find("Available Varn processes:"), std::string::npos);

    SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", tag + "one"};
    auto one = SampleRuntime::Start(options);
    ASSERT_TRUE(one) << one.error().Message;
    const RunResult single = watchOnce(tag);
    EXPECT_EQ(single.ExitStatus, 0) << single.Err;
    const auto written = ReportsOf(dir.Path(), one->Pid());
    ASSERT_EQ(written.size(), 1u) << single.Err;
    EXPECT_NE(ReadFile(written[0]).find(fmt::format("matched {}\n", one->Pid())),
              std::string::npos);
    // A text that makes the watch's own command line look like a runtime's still names one.
    const RunResult likeARuntime =
        watchOnce(fmt::format("java -Dvarn.home={} -Xmx64m {}one", one->Home(), tag));
    EXPECT_EQ(likeARuntime.ExitStatus, 0) << likeARuntime.Err;
    EXPECT_EQ(ReportsOf(dir.Path(), one->Pid()).size(), 2u);

    options.JavaOptions = {"-Xmx64m", tag + "two"};
    auto two = SampleRuntime::Start(options);
    ASSERT_TRUE(two) << two.error().Message;
    const RunResult several = watchOnce(tag);
    EXPECT_EQ(several.ExitStatus, 1);
    const std::int32_t low = std::min(one->Pid(), two->Pid());
    const std::int32_t high = std::max(one->Pid(), two->Pid());
    EXPECT_NE(StripColours(several.Err)
                  .find(fmt::format("2 runtimes match \"{}\": {}, {}", tag, low, high)),
              std::string::npos)
        << several.Err;
    // Nothing started: no report was added.
    EXPECT_EQ(ReportsOf(dir.Path(), one->Pid()).size(), 2u);
    EXPECT_TRUE(ReportsOf(dir.Path(), two->Pid()).empty());

    // The text narrowed to one of them chooses it.
    const RunResult narrowed = watchOnce(tag + "two");
    EXPECT_EQ(narrowed.ExitStatus, 0) << narrowed.Err;
    EXPECT_EQ(ReportsOf(dir.Path(), two->Pid()).size(), 1u);
}

TEST(WatchFollow, PidFileThatNamesNoRuntimeIsAClearError) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.pid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.File("dir.pid");
    fs::create_directories(directory);
    const struct {
        std::string name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"missing", dir.File("missing.pid"), "No such file or directory"},
        {"garbage", dir.WriteFile("garbage.pid", "12ab\n"), R"(holds no pid: "12ab\n")"},
        {"two pids", dir.WriteFile("two.pid", "12 13\n"), R"(holds no pid: "12 13\n")"},
        {"empty", dir.WriteFile("empty.pid", ""), R"(holds no pid: "")"},
        {"huge", dir.WriteFile("huge.pid", std::string(100000, '1')), "more than 64 bytes"},
        {"FIFO", fifo, "no regular file"},
        {"directory", directory, "no regular file"},
        // A pid file naming a live process that is no runtime: this test itself.
        {"no runtime", dir.WriteFile("self.pid", std::to_string(::getpid()) + "\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        // A FIFO that blocked the open would hang the run: the deadline marks it.
        options.Deadline = std::chrono::seconds(60);
        const RunResult r = RunTrevlin(
            {"watch", "--pid-file", c.path, "-t", "time=1", "-a", "true", "-w", dir.Path()},
            options);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.ExitStatus, 1);
        const std::string err = StripColours(r.Err);
        const std::string named = "No Varn runtime whose pid is in " + c.path;
        const auto at = err.find(named);
        ASSERT_NE(at, std::string::npos) << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        if (!c.reason.empty()) {
            EXPECT_NE(line.find(c.path, named.size()), std::string::npos) << line;
        }
        EXPECT_NE(err.find("Available Varn processes:"), std::string::npos);
    }
}

// Whoever writes the pid file chooses the process root's action is run against.
TEST(WatchFollow, AsRootAPidFileAnotherUserWroteChoosesNoRuntime) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the pid file must belong to another user";
    }
    TempDir dir;
    const std::string pidFile = dir.File("runtime.pid");
    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    // The runtime is root's; the file is made a user's, who could have written any pid into it.
    ASSERT_EQ(::chown(pidFile.c_str(), 65534, 65534), 0);
    const std::vector<std::string> args = {"watch", "--pid-file", pidFile, "-t", "time=1",  "-o",
                                           "1",     "-a",         "true",  "-w", dir.Path()};
    const RunResult refused = RunTrevlin(args);
    EXPECT_EQ(refused.ExitStatus, 1);
    EXPECT_NE(StripColours(refused.Err)
                  .find(fmt::format("No Varn runtime whose pid is in {}: pid file {} belongs to "
                                    "uid 65534, neither root nor the user of process {} (uid 0)",
                                    pidFile, pidFile, runtime->Pid())),
              std::string::npos)
        << refused.Err;
    EXPECT_TRUE(ReportsOf(dir.Path(), runtime->Pid()).empty());

    // The same pid in root's own file chooses the runtime.
    ASSERT_EQ(::chown(pidFile.c_str(), 0, 0), 0);
    const RunResult taken = RunTrevlin(args);
    EXPECT_EQ(taken.ExitStatus, 0) << taken.Err;
    EXPECT_EQ(ReportsOf(dir.Path(), runtime->Pid()).size(), 1u);
}

TEST(WatchFollow, SelectorsMustBeOneAndFollowNeedsOneThatComesBack) {
    TempDir dir;
    const std::string pidFile = dir.WriteFile("x.pid", "1\n");
    const struct {
        std::string name;
        std::vector<std::string> selector;
        std::string error;
    } cases[] = {
        {"follow with a pid", {"-p", "1", "--follow"}, R"(flag "follow" needs "pid-file")"},
        {"pid and pid file", {"-p", "1", "--pid-file", pidFile}, "only one of the flags"},
        {"pid file and match", {"--pid-file", pidFile, "--match", "x"}, "only one of the flags"},
        {"none", {"--follow"}, R"(required flag(s) "pid" not set)"},
        {"empty match", {"--match", ""}, "match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"watch", "-t", "time=1", "-a", "true", "-w", dir.Path()};
        args.insert(args.end(), c.selector.begin(), c.selector.end());
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_NE(r.Err.find("Error: "), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.error), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("Usage:"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("Watching started."), std::string::npos) << r.Err;
    }
}

/// Kills the detached copy when the test ends, whatever happened.
struct CopyGuard {
    int pid = 0;
    ~CopyGuard() {
        if (pid > 1) {
            ::kill(pid, SIGKILL);
        }
    }
};

TEST(WatchFollow, DaemonCopyFollowsARestart) {
    TempDir dir;
    const std::string pidFile = dir.File("runtime.pid");
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);
    auto runtime = startWritingPid(pidFile);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::int32_t firstPid = runtime->Pid();

    const RunResult launcher =
        RunTrevlin({"watch", "--daemon", "--pid-file", pidFile, "--follow", "-t", "time=1", "-o",
                    "0", "-a", "echo daemon on <PID>", "-w", reports});
    ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
    const std::string launched = StripColours(launcher.Err);
    // The copy is given the selector and the action as written, never the pid found now, and
    // the user of the runtime found, which any runtime it finds later must run as.
    EXPECT_NE(launched.find("--pid-file " + pidFile + " --user "), std::string::npos) << launched;
    EXPECT_NE(launched.find(" --action echo daemon on <PID>"), std::string::npos) << launched;
    EXPECT_NE(launched.find("--follow"), std::string::npos) << launched;
    EXPECT_EQ(launched.find("--pid " + std::to_string(firstPid)), std::string::npos) << launched;

    CopyGuard copy;
    std::string copyPidFile;
    std::string logFile;
    for (const auto& entry : fs::directory_iterator(reports)) {
        const std::string path = entry.path().string();
        if (path.ends_with(".pid")) {
            copyPidFile = path;
        } else if (path.ends_with(".log")) {
            logFile = path;
        }
    }
    ASSERT_FALSE(copyPidFile.empty());
    // The launcher has written the copy's pid before it returned.
    copy.pid = std::atoi(ReadFile(copyPidFile).c_str());
    ASSERT_GT(copy.pid, 1);

    ASSERT_TRUE(WaitForReports(reports, firstPid, 1)) << ReadFile(logFile);
    runtime->Stop();
    const std::string secondHome = copiedHome(dir);
    auto restarted = startWritingPid(pidFile, secondHome);
    ASSERT_TRUE(restarted) << restarted.error().Message;
    // The first report is whole once the second has begun.
    ASSERT_TRUE(WaitForReports(reports, restarted->Pid(), 2)) << ReadFile(logFile);
    const std::string report = ReadFile(ReportsOf(reports, restarted->Pid()).front());
    EXPECT_NE(report.find(homeLine(secondHome)), std::string::npos) << report;
    EXPECT_NE(report.find(fmt::format("daemon on {}\n", restarted->Pid())), std::string::npos)
        << report;
    const std::string log = StripColours(ReadFile(logFile));
    EXPECT_NE(log.find(fmt::format("Process {} has ended: ", firstPid)), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Watching process {} (was {})", restarted->Pid(), firstPid)),
              std::string::npos)
        << log;
    ::kill(copy.pid, SIGTERM);
}

}  // namespace
}  // namespace trevlin::test
