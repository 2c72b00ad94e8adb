// `trevlin watch` as a days-long watch under a service manager runs it, through the built binary
// against the sample runtime: --keep across restarts of the watch, the heartbeat line, the warning
// of a watch that would act at every check, and the lines an invalid cron expression leaves.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WatchLongRuns = SharedRuntimeTest;

/// Returns the paths after "Action output saved to " in log, in order.
std::vector<std::string> savedReports(const std::string& log) {
    // The group ends at the first white space, so the paths read here must hold none. The static
    // regex is built at the first call and used again in the later ones.
    static const std::regex saved(R"(Action output saved to (\S+))");
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), saved);
         it != std::sregex_iterator(); ++it) {
        // Group 1 is the path alone; group 0 would bring the words before it along.
        paths.push_back((*it)[1].str());
    }
    return paths;
}

// Three watches run one after another in one directory, each with two actions and --keep 2. Run 1
// counts the old report and adds two, 1 + 2 = 3, so the old one has to go. Runs 2 and 3 each count
// two and add two, so both earlier ones go. After each run the directory must hold just the two
// reports that run saved.
TEST_F(WatchLongRuns, KeepCountsTheReportsEarlierRunsLeft) {
    TempDir work;
    // Left by a run of the watch before a reboot (another pid), with a companion.
    const std::string old = "watch_pid1_00_20200101T000000UTC";
    work.WriteFile(old + ".txt", "old report\n");
    // The companion shares the report's name up to the extension and has to disappear together
    // with it.
    work.WriteFile(old + ".hprof", "dump\n");
    // Named like reports, but not this tool's user's regular files: never counted or removed.
    const std::string link = work.File("watch_pid3_00_20200101T000000UTC.txt");
    fs::create_symlink(work.File(old + ".txt"), link);
    // Giving a file to another user needs root, so that part of the test depends on who runs it.
    const bool root = ::geteuid() == 0;
    const std::string theirs = work.File("watch_pid2_00_20200101T000000UTC.txt");
    if (root) {
        WriteFile(theirs, "theirs\n");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    } else {
        std::cout << "not root: no report of another user is planted\n";
    }
    const std::string notes = work.WriteFile("notes.txt", "mine\n");

    std::vector<std::string> last;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult r =
            RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1", "-o", "2",
                        "--keep", "2", "-a", "echo fired", "-w", work.Path()});
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string log = StripColours(r.Err);
        last = savedReports(log);
        ASSERT_EQ(last.size(), 2U) << log;
        // Each run finds the two a run before it kept (the first, the old one) and leaves its own.
        EXPECT_NE(log.find(fmt::format("Counting {} reports of earlier runs in {} towards --keep",
                                       run == 1 ? 1 : 2, work.Path())),
                  std::string::npos)
            << log;
        // Both lists are sorted, so the comparison does not hang on the order in which either was
        // gathered.
        std::vector<std::string> left = ReportsOf(work.Path(), runtime->Pid());
        std::sort(left.begin(), left.end());
        std::sort(last.begin(), last.end());
        EXPECT_EQ(left, last) << log;
        // The link and the other user's file lie there during each run; passing over them must not
        // be worth a warning.
        EXPECT_EQ(CountOf(log, "WARN"), 0U) << log;
    }
    EXPECT_FALSE(fs::exists(work.File(old + ".txt")));
    EXPECT_FALSE(fs::exists(work.File(old + ".hprof")));
    // The link's target is gone by now. is_symlink looks at the link itself, where exists would
    // follow it and say false.
    EXPECT_TRUE(fs::is_symlink(link));
    if (root) {
        EXPECT_EQ(ReadFile(theirs), "theirs\n");
    }
    EXPECT_EQ(ReadFile(notes), "mine\n");
}

// The condition holds at each check, but the long cooldown lets it act once, so the heartbeat has
// a fixed number of firings to report. With no occurrence limit the watch goes on until the signal
// below.
TEST_F(WatchLongRuns, TheHeartbeatSaysTheWatchStillRuns) {
    TempDir work;
    auto w = BackgroundProgram::StartTrevlin(
        {"watch", "--script", "-p", pid, "-t", "thread>0", "-c", "1", "-o", "0", "--cooldown",
         "3600", "--heartbeat", "1", "-a", "echo fired", "-w", work.Path()});
    ASSERT_TRUE(w) << w.error().Message;
    // The bracket closes the log prefix, so this matches the start of a message and not words in
    // the middle of one.
    const std::string line = "] Still watching process " + pid + ": ";
    // Two lines are awaited, not one, which leaves the watch time for its action; the pattern
    // below needs a line that already names a firing.
    ASSERT_TRUE(w->WaitForErr(line, 2)) << w->Err();
    w->Signal(SIGTERM);
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string log = StripColours(r.Err);
    EXPECT_NE(log.find("  Heartbeat every 1 seconds"), std::string::npos) << log;
    // After the one action: its time, in UTC.
    const std::regex fired("INFO\\[[0-9]{4}\\] Still watching process " + pid +
                           ": [0-9]+ checks, 1 firings, last at "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
    EXPECT_TRUE(std::regex_search(log, fired)) << log;
}

// The warning is due when three things come together: no limit (0 or below), no cooldown and a
// trigger other than time. The last three cases each take one of them away.
TEST_F(WatchLongRuns, AWatchThatWouldActAtEveryCheckWarnsAtItsStart) {
    const std::string warning =
        "WARN[0000] No occurrence limit and no --cooldown: a condition that holds runs the "
        "action at every check";
    // The options in more go behind the common ones. The threshold for fds is set so high that no
    // action is expected to run, even in the cases without a limit.
    const struct {
        std::string name;
        std::vector<std::string> more;
        bool warns;
    } cases[] = {
        {"no limit", {"-t", "fds>100000", "-o", "0"}, true},
        {"a negative limit", {"-t", "fds>100000", "-o", "-1"}, true},
        {"with a cooldown", {"-t", "fds>100000", "-o", "0", "--cooldown", "60"}, false},
        {"with a limit", {"-t", "fds>100000", "-o", "5"}, false},
        {"a schedule alone", {"-t", "time=3600", "-o", "0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        std::vector<std::string> args = {"watch", "--script", "-p",         pid,  "-c",
                                         "1",     "-a",       "echo fired", "-w", work.Path()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto w = BackgroundProgram::StartTrevlin(args);
        ASSERT_TRUE(w) << w.error().Message;
        // Stopping only after this line makes sure that everything said at the start is in the
        // log; otherwise a missing warning would prove nothing.
        ASSERT_TRUE(w->WaitForErr("Watching started.")) << w->Err();
        w->Signal(SIGTERM);
        const RunResult r = w->Wait();
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string log = StripColours(r.Err);
        // Comparing the two truth values checks both directions: the warning is there when due and
        // absent when not.
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << log;
        if (c.warns) {
            // Said before the watch starts.
            EXPECT_LT(log.find(warning), log.find("Watching started.")) << log;
        }
    }
}

// No signal or limit is needed here, because the expression has five fields and the watch gives up
// with status 1 by itself.
TEST_F(WatchLongRuns, AnInvalidCronExpressionLogsTheParsersReasonThenTheFatalLine) {
    const RunResult r = RunTrevlin({"watch", "-p", pid, "-a", "echo", "-t", "cron=0 0 12 * *"});
    EXPECT_EQ(r.ExitStatus, 1) << r.Err;
    const std::string log = StripColours(r.Err);
    const std::vector<std::string> lines = {
        "ERRO[0000] Invalid cron expression: length",
        "ERRO[0000] Cron expression 0 0 12 * * is invalid. Must follow "
        "https://en.wikipedia.org/wiki/Cron specification",
        "FATA[0000] error with the triggers [cron=0 0 12 * *], trigger 'cron=0 0 12 * *' can't be "
        "parsed: Invalid cron expression: length: it has 5 fields, a cron expression 6 or 7.",
    };
    // Each search goes on behind the end of the line found before, so the three lines must come in
    // this order. Other lines may stand between them.
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin\n" << log;
        at = found + line.size();
    }
}

}  // namespace
}  // namespace trevlin::test
