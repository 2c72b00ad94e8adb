// `trevlin watch` saying why it acted: the value line after "Condition meet" for every trigger
// kind, the closing section of a report with --history (what fired, how the action ended, the
// figures of the last checks), and --keep removing the oldest reports with their companions and
// nothing that is not the watch's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WatchEvidence = SharedRuntimeTest;

/// Returns the lines of text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines = util::Split(text, "\n");
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

/// Returns the message of a log line ("INFO[0001] message   " gives "message"), or the line
/// itself when it is no log line.
std::string messageOf(const std::string& line) {
    static const std::regex logLine(R"(^[A-Z]{4}\[[0-9]{4}\] (.*?) *$)");
    std::smatch m;
    return std::regex_match(line, m, logLine) ? m[1].str() : line;
}

/// Returns the names in dir, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(WatchEvidence, ValueLineFollowsTheConditionForEveryKind) {
    TempDir dir;
    const std::string failing = WriteScript(dir, "fails.sh", "exit 3\n");
    const struct {
        std::string trigger;
        std::string line;  // regular expression of the message after "Condition meet ..."
    } cases[] = {
        {"cpu<100000", R"(cpu [0-9]+\.[0-9]% < 100000%)"},
        {"thread>1", R"(thread [0-9]+ > 1)"},
        {"conns<100000", R"(conns [0-9]+ < 100000)"},
        {"heap<100", R"(heap [0-9]+\.[0-9]% < 100%)"},
        {"gc<100", R"(gc [0-9]+\.[0-9]% < 100%)"},
        {"metaspace<100000", R"(metaspace [0-9]+\.[0-9] MiB < 100000 MiB)"},
        {"mem<100",
         R"(mem [0-9]+\.[0-9]% < 100% \((cgroup v[12] .*|VmRSS over the machine's total)\))"},
        {"fds>1", R"(fds [0-9]+ > 1)"},
        {"time=1", R"(time fired \(every 1s\))"},
        {"cron=* * * * * ?", R"(cron fired \(\* \* \* \* \* \?\))"},
        {"script=" + failing, R"(script exit 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        TempDir work;
        const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-t", c.trigger, "-c", "1",
                                        "-a", "true", "-w", work.Path()});
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::vector<std::string> lines = linesOf(StripColours(r.Err));
        const auto condition = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
            return messageOf(line).starts_with("Condition meet `");
        });
        ASSERT_NE(condition, lines.end()) << r.Err;
        ASSERT_NE(condition + 1, lines.end()) << r.Err;
        EXPECT_TRUE((condition + 1)->starts_with("INFO[")) << *(condition + 1);
        EXPECT_TRUE(std::regex_match(messageOf(*(condition + 1)), std::regex(c.line)))
            << *(condition + 1);
        // Without --history the report is as it always was: the action printed nothing.
        const auto reports = ReportsOf(work.Path(), runtime->Pid());
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(ReadFile(reports[0]).find("[trevlin]"), std::string::npos);
    }
}

/// One check as the debug log told it: its time and the figures the triggers printed.
struct LoggedCheck {
    std::string time;  // "2024-01-31 23:59:59", in UTC (the watch runs with TZ=UTC)
    std::string threads;
    std::string conns;
};

/// Returns the checks of a debug log, in order.
std::vector<LoggedCheck> loggedChecks(const std::string& log) {
    static const std::regex checking(R"(^Checking ([0-9-]{10} [0-9:]{8})[.0-9]* \+0000 UTC\t)");
    static const std::regex threads(R"(^ThreadsTrigger count PID [0-9]+ : thread_count ([0-9]+))");
    static const std::regex conns(R"(^ConnectionsTrigger PID [0-9]+ : count ([0-9]+))");
    std::vector<LoggedCheck> checks;
    std::smatch m;
    for (const std::string& line : linesOf(log)) {
        const std::string message = messageOf(line);
        if (std::regex_search(message, m, checking)) {
            checks.push_back({m[1].str(), "", ""});
        } else if (!checks.empty() && std::regex_search(message, m, threads)) {
            checks.back().threads = m[1].str();
        } else if (!checks.empty() && std::regex_search(message, m, conns)) {
            checks.back().conns = m[1].str();
        }
    }
    return checks;
}

TEST_F(WatchEvidence, HistoryTableHoldsTheFiguresTheLogPrinted) {
    TempDir work;
    RunOptions utc;
    utc.Env["TZ"] = "UTC";
    // The time trigger fires at the first check after 7 seconds, so there are more checks than
    // the table keeps; the first two never fire and are asked at every check.
    const RunResult r = RunTrevlin(
        {"--debug", "watch", "--script", "-p", pid, "-t", "thread>100000", "-t", "conns>100000",
         "-t", "time=7", "-c", "1", "--history", "5", "-a", "echo acted", "-w", work.Path()},
        utc);
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string log = StripColours(r.Err);
    EXPECT_NE(log.find("  Reports end with the figures of the last 5 checks"), std::string::npos);
    const std::vector<LoggedCheck> checks = loggedChecks(log);
    ASSERT_GE(checks.size(), 6U) << log;

    const auto reports = ReportsOf(work.Path(), runtime->Pid());
    ASSERT_EQ(reports.size(), 1U);
    const std::string report = ReadFile(reports[0]);
    const auto end = report.find("acted\n");
    ASSERT_NE(end, std::string::npos) << report;
    const std::vector<std::string> section = linesOf(report.substr(end + 6));
    ASSERT_EQ(section.size(), 2U + 2U + 5U) << report;

    const LoggedCheck& last = checks.back();
    EXPECT_EQ(section[0],
              fmt::format("[trevlin] Fired: time fired (every 7s) at {} UTC", last.time));
    EXPECT_TRUE(std::regex_match(
        section[1], std::regex(R"(\[trevlin\] Action ended: exit status 0 after [0-9.]+m?s)")))
        << section[1];
    EXPECT_EQ(section[2], "[trevlin] The last 5 checks, oldest first:");
    const std::regex row(R"(\[trevlin\] (\S+ \S+) +(\S+) +(\S+) +(\S+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(section[3], m, row)) << section[3];
    EXPECT_EQ(m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + m[4].str(),
              "time (UTC)|thread>100000|conns>100000|time=7");
    // The columns line up: every row puts its figures where the header puts the names.
    const auto threadsAt = section[3].find("thread>");
    const auto connsAt = section[3].find("conns>");
    const auto timeAt = section[3].find("time=");
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string& line = section[4 + i];
        SCOPED_TRACE(line);
        const LoggedCheck& logged = checks[checks.size() - 5 + i];
        EXPECT_EQ(line.substr(10, 19), logged.time);
        EXPECT_EQ(line.substr(threadsAt, logged.threads.size()), logged.threads);
        EXPECT_EQ(line.substr(connsAt, logged.conns.size()), logged.conns);
        EXPECT_EQ(line.substr(timeAt), i == 4 ? "fired" : "waiting");
    }
}

TEST_F(WatchEvidence, SectionSaysHowTheActionEnded) {
    TempDir work;
    const std::string exits = WriteScript(work, "exits.sh", "echo before\nexit 3\n");
    const std::string killed = WriteScript(work, "killed.sh", "printf partial\nkill -KILL $$\n");
    const std::string slow = WriteScript(work, "slow.sh", "echo waiting\nexec sleep 60\n");
    const struct {
        std::string action;
        std::vector<std::string> options;
        std::string ending;  // regular expression of the report's last lines
    } cases[] = {
        {exits,
         {},
         R"(before\n\[trevlin\] Fired: time fired \(every 1s\) at [^\n]+ UTC\n)"
         R"(\[trevlin\] Action ended: exit status 3 after [0-9.]+m?s\n)"},
        {killed,
         {},
         R"(partial\n\[trevlin\] Fired: [^\n]+\n)"
         R"(\[trevlin\] Action ended: killed by signal 9 \(Killed\) after [0-9.]+m?s\n)"},
        // The time limit's line comes first, the section after it.
        {slow,
         {"--timeout", "1"},
         R"(waiting\n\[trevlin\] The action was stopped: its time limit of 1 seconds was reached\.\n)"
         R"(\[trevlin\] Fired: [^\n]+\n)"
         R"(\[trevlin\] Action ended: killed by signal 15 \(Terminated\) after 1\.[0-9]+s\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        TempDir dir;
        std::vector<std::string> args = {"watch",  "--script", "-p", pid,         "-t",
                                         "time=1", "-c",       "1",  "--history", "1",
                                         "-a",     c.action,   "-w", dir.Path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = RunTrevlin(args);
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const auto reports = ReportsOf(dir.Path(), runtime->Pid());
        ASSERT_EQ(reports.size(), 1U);
        const std::string report = ReadFile(reports[0]);
        EXPECT_TRUE(std::regex_search(
            report, std::regex(c.ending + R"(\[trevlin\] The last check:\n.*\n.*\n$)")))
            << report;
    }

    // With --test there is no trigger and no check: the section is the action's end alone.
    const RunResult test =
        RunTrevlin({"watch", "--test", "--history", "5", "-p", "99999", "-t", "x", "-a", exits});
    EXPECT_EQ(test.ExitStatus, 1);
    EXPECT_TRUE(std::regex_search(
        test.Out,
        std::regex(
            R"(\nbefore\n\[trevlin\] Action ended: exit status 3 after [0-9.]+m?s\n\n-{20}\n)")))
        << test.Out;
    EXPECT_EQ(test.Out.find("Fired"), std::string::npos) << test.Out;
}

/// An action that writes a companion beside its report, as a heap dump named after it would be.
std::string companionAction(const TempDir& dir, const std::string& extra = "") {
    return WriteScript(
        dir, "dump.sh",
        "stem=\"${TREVLIN_REPORT%.txt}\"\necho dump > \"$stem.hprof\"\n" + extra + "echo dumped\n");
}

TEST_F(WatchEvidence, KeepLeavesTheNewestReportsAndTheirCompanions) {
    TempDir scripts;
    TempDir work;
    const std::string action = companionAction(scripts);
    auto watch = BackgroundProgram::StartTrevlin({"watch", "--script", "-p", pid, "-t", "time=1",
                                                  "-c", "1", "-o", "0", "--keep", "2", "-a", action,
                                                  "-w", work.Path()});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Action output saved to", 5)) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait();
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string log = StripColours(r.Err);
    const std::size_t saved = CountOf(log, "Action output saved to");
    ASSERT_GE(saved, 5U);

    // The newest two occurrences remain, each with its companion; every older one went with its
    // companion, and each removal said what it freed.
    std::vector<std::string> expected;
    for (std::size_t occurrence = saved - 2; occurrence < saved; ++occurrence) {
        const std::string prefix = fmt::format("watch_pid{}_{:02d}_", pid, occurrence);
        for (const std::string& name : namesIn(work.Path())) {
            if (name.starts_with(prefix)) {
                expected.push_back(name);
            }
        }
    }
    EXPECT_EQ(expected.size(), 4U) << log;
    EXPECT_EQ(namesIn(work.Path()), expected) << log;
    EXPECT_EQ(CountOf(log, "Removed old report "), saved - 2) << log;
    EXPECT_EQ(CountOf(log, ".hprof with its report (5 bytes freed)"), saved - 2) << log;
    EXPECT_EQ(CountOf(log, "WARN"), 0U) << log;
    EXPECT_NE(log.find(fmt::format("Number of executions {}.", saved)), std::string::npos) << log;
}

// As root, the action plants what another user could: a report replaced by uid 65534's file, a
// companion name that is a symbolic link, and one that is uid 65534's file. None of them goes.
TEST_F(WatchEvidence, KeepLeavesWhatIsNotTheWatchesOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files of uid 65534";
    }
    TempDir scripts;
    TempDir work;
    TempDir outside;
    const std::string target = outside.WriteFile("precious", "keep me\n");
    const std::string plant = fmt::format(
        "if [ \"$TREVLIN_OCCURRENCE\" = 0 ]; then\n"
        "  ln -s {0} \"$stem.link\"\n"
        "  echo theirs > \"$stem.other\" && chown 65534:65534 \"$stem.other\"\n"
        "  echo replaced > \"$stem.new\" && chown 65534:65534 \"$stem.new\"\n"
        "  mv \"$stem.new\" \"$TREVLIN_REPORT\"\n"
        "fi\n",
        target);
    const std::string action = companionAction(scripts, plant);
    const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1", "-o",
                                    "2", "--keep", "1", "-a", action, "-w", work.Path()});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string log = StripColours(r.Err);

    const std::string first = fmt::format("watch_pid{}_00_", pid);
    std::vector<std::string> left;
    for (const std::string& name : namesIn(work.Path())) {
        if (name.starts_with(first)) {
            left.push_back(name.substr(name.find("UTC")));
        }
    }
    // The real companion went; the replaced report, the link and the other user's file stayed.
    EXPECT_EQ(left, (std::vector<std::string>{"UTC.link", "UTC.other", "UTC.txt"})) << log;
    EXPECT_EQ(ReadFile(target), "keep me\n");
    const auto firstReport = ReportsOf(work.Path(), runtime->Pid()).at(0);
    EXPECT_EQ(ReadFile(firstReport), "replaced\n");
    EXPECT_EQ(CountOf(log, "WARN"), 3U) << log;
    EXPECT_NE(log.find("it is no longer the report this watch wrote"), std::string::npos) << log;
    EXPECT_NE(log.find(".link in place: it is not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find(".other in place: it belongs to user id 65534"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, ".hprof with its report (5 bytes freed)"), 1U) << log;
    // The second occurrence is kept whole.
    EXPECT_EQ(ReportsOf(work.Path(), runtime->Pid()).size(), 2U);
}

}  // namespace
}  // namespace trevlin::test
