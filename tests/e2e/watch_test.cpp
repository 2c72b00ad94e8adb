// `trevlin watch` end to end: test mode, the list of runtimes for a pid that is none, a real watch
// of the sample runtime that writes its report, fatal trigger errors, and root watching the heap
// and connections of another user's runtime.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "cmd/root.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/log.hpp"
#include "watcher/triggers/triggerKinds.hpp"

namespace trevlin::test {
namespace {

const std::string banner = cmd::Banner("1.1.0");
const std::string rule(20, '-');

std::string logLine(util::log::Level level, std::string_view message) {
    return util::log::FormatLine(level, 0, message);
}

// Discovery may take more than a second on a loaded machine: sets every "[%04d]" to [0000].
std::string atTimeZero(const std::string& log) {
    static const std::regex seconds(R"(\[[0-9]{4}\] )");
    return std::regex_replace(log, seconds, "[0000] ");
}

TEST(Watch, TestModeRunsTheActionOnceWithoutDiscovery) {
    std::string hundredAndOne;
    std::string replaced;
    for (int i = 0; i < 101; ++i) {
        hundredAndOne += "<PID>";
        replaced += i < 100 ? "99999" : "<PID>";
    }
    const struct {
        std::string action;
        std::string text;    // after the placeholders were filled
        std::string output;  // of the action
        std::string outcome;
        int status;  // a failed action is no success
    } cases[] = {
        {"echo <PID> <WORKDIR>", "echo 99999 /tmp/out", "99999 /tmp/out\n",
         "INFO Action `echo 99999 /tmp/out` finished ok.", 0},
        {"echo " + hundredAndOne, "echo " + replaced, replaced + "\n",
         "INFO Action `echo " + replaced + "` finished ok.", 0},
        {"false", "false", "", "ERRO Action `false` failed.", 1},
        {"no-such-program-\xff\xfe <PID>", "no-such-program-\xff\xfe 99999", "",
         "ERRO Action `no-such-program-\xff\xfe 99999` failed.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const RunResult r = RunTrevlin({"watch", "--test", "-p", "99999", "-t", "not a trigger",
                                        "-a", c.action, "-w", "/tmp/out"});
        EXPECT_EQ(r.ExitStatus, c.status);
        // A failed command ends without the final empty line, as after a fatal line.
        EXPECT_EQ(r.Out, fmt::format("{}\nOUTPUT:\n{}\n{}\n{}\n{}", banner, rule, c.output, rule,
                                     c.status == 0 ? "\n" : ""));
        const std::string err = atTimeZero(StripColours(r.Err));
        EXPECT_NE(err.find("INFO[0000] Test mode. Process 99999. Action " + c.text),
                  std::string::npos)
            << err;
        const std::string outcome = c.outcome.substr(0, 4) + "[0000] " + c.outcome.substr(5);
        EXPECT_NE(err.find(outcome), std::string::npos) << err;
    }
}

using WatchRuntime = SharedRuntimeTest;

TEST_F(WatchRuntime, PidThatIsNoRuntimeListsTheRuntimesFoundAndFails) {
    ASSERT_NE(runtime, nullptr);
    const int self = static_cast<int>(getpid());
    const RunResult r =
        RunTrevlin({"watch", "-p", std::to_string(self), "-t", "cpu>80", "-a", "echo"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_TRUE(r.Out.starts_with(banner + "\n")) << r.Out;
    EXPECT_NE(r.Out.find(fmt::format("\n{} {}\n", runtime->Pid(), runtime->Home())),
              std::string::npos)
        << r.Out;
    // The listing is the last output: a failed command has no final empty line.
    EXPECT_FALSE(r.Out.ends_with("\n\n")) << r.Out;
    // The hook's update offer comes first; this build's service never resolves.
    EXPECT_EQ(
        atTimeZero(r.Err),
        logLine(util::log::Level::Info, "Version 1.1.0") +
            logLine(util::log::Level::Error,
                    fmt::format("Process ID {} not found or it's not a Varn process.", self)) +
            logLine(util::log::Level::Info, "Available Varn processes:"));
}

TEST_F(WatchRuntime, TimeTriggerRunsTheActionAndWritesTheReport) {
    ASSERT_NE(runtime, nullptr);
    TempDir dir;
    // A leading zero makes the pid octal.
    const std::string octalPid = fmt::format("0{:o}", runtime->Pid());
    const RunResult r = RunTrevlin({"watch", "-p", octalPid, "-t", "TIME=1", "-c", "5", "-a",
                                    "echo fired <PID> <WORKDIR>", "-w", dir.Path()});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find("Check Period changed to 1 cause of trigger TIME=1"), std::string::npos)
        << err;
    EXPECT_NE(err.find(fmt::format("Process ID {} (owner user", runtime->Pid())),
              std::string::npos);
    EXPECT_NE(err.find("  Check interval 1 seconds"), std::string::npos) << err;

    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        reports.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with(fmt::format("watch_pid{}_00_", runtime->Pid())))
        << reports[0];
    EXPECT_TRUE(reports[0].ends_with("UTC.txt")) << reports[0];
    const std::string report = ReadFile(dir.File(reports[0]));
    EXPECT_TRUE(report.ends_with(fmt::format("fired {} {}\n", runtime->Pid(), dir.Path())))
        << report;
    EXPECT_NE(report.find(runtime->Home()), std::string::npos) << report;
}

// Lists the names in dir that start with prefix and end with suffix.
std::vector<std::string> filesLike(const std::string& dir, const std::string& prefix,
                                   const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) {
            names.push_back(name);
        }
    }
    return names;
}

// The re-launched copy parses its argument list back into the same watch: a script trigger with
// quotes and a comma travels through it and still fires.
TEST_F(WatchRuntime, DaemonCopyRunsTheSameWatch) {
    ASSERT_NE(runtime, nullptr);
    TempDir dir;
    const RunResult r =
        RunTrevlin({"watch", "--daemon", "-p", pid, "-t", R"("script=false ""a,b"" <PID>")", "-c",
                    "1", "-a", "echo daemon <PID>", "-w", dir.Path()});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(StripColours(r.Err).find(R"(  Args: [--occurrences 1 --checkperiod 1 --workdir )" +
                                       dir.Path() + " --pid " + pid + R"( --action echo daemon )" +
                                       pid + R"( -t "script=false ""a,b"" <PID>"])"),
              std::string::npos)
        << StripColours(r.Err);

    // The copy ends by itself after its one occurrence; the deadline only bounds a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<std::string> reports;
    while (reports.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reports = filesLike(dir.Path(), "watch_pid" + pid + "_00_", "UTC.txt");
    }
    // The copy removes its pid file when it ends: its pid comes from the launcher's last line.
    const std::string launched = StripColours(r.Err);
    const auto at = launched.rfind("Daemon started with pid ");
    ASSERT_NE(at, std::string::npos) << launched;
    const int copy = std::atoi(launched.c_str() + at + 24);
    while (copy > 0 && kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (copy > 0 && kill(copy, 0) == 0) {
        kill(copy, SIGKILL);
        ADD_FAILURE() << "the daemon copy did not end by itself";
    }
    EXPECT_TRUE(filesLike(dir.Path(), "watcher" + pid + "_", ".pid").empty());
    ASSERT_EQ(reports.size(), 1u) << ReadFile(
        dir.File(filesLike(dir.Path(), "watcher", ".log").at(0)));
    EXPECT_TRUE(ReadFile(dir.File(reports[0])).ends_with("daemon " + pid + "\n"));
}

TEST_F(WatchRuntime, TriggersThatCannotBeParsedAreFatal) {
    ASSERT_NE(runtime, nullptr);
    const std::string huge(100 * 1024, 'x');
    const std::string kinds = watcher::triggers::TriggerKindNames();
    const struct {
        std::vector<std::string> triggers;
        std::string fatal;
    } cases[] = {
        {{"cpu>80,bogus", "heap>90"},
         "error with the triggers [cpu>80 bogus heap>90], trigger 'bogus' can't be parsed: a "
         "trigger is written <kind><operator><value>, the operator one of >, < and =, the kind "
         "one of " +
             kinds},
        {{"cpu>=80"},
         "error with the triggers [cpu>=80], trigger 'cpu>=80' can't be parsed: parsing "
         "\"=80\": invalid syntax"},
        {{"time=" + huge},
         "error with the triggers [time=" + huge + "], trigger 'time=" + huge +
             "' can't be parsed: parsing \"" + huge + "\": invalid syntax"},
        {{"heap>150"},
         "error with the triggers [heap>150], trigger 'heap>150' can't be parsed: a heap "
         "percentage is at most 100, not 150"},
        {{"memory>50"},
         "error with the triggers [memory>50], trigger 'memory>50' can't be parsed: \"memory\" "
         "is no trigger kind; the kinds are " +
             kinds},
        // A comma outside double quotes splits the cron expression.
        {{"cron=0 0,30 * * * *"},
         "error with the triggers [cron=0 0 30 * * * *], trigger 'cron=0 0' can't be parsed: "
         "Invalid cron expression: length: it has 2 fields, a cron expression 6 or 7. A comma "
         "separates triggers; put a trigger that holds commas in double quotes: -t "
         "'\"cron=0 0,30 * * * *\"'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triggers.front().substr(0, 40));
        std::vector<std::string> args = {"watch", "-p", pid, "-a", "echo"};
        for (const std::string& t : c.triggers) {
            args.push_back("-t");
            args.push_back(t);
        }
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Out, banner + "\n");  // a fatal end has no final empty line
        EXPECT_TRUE(atTimeZero(r.Err).ends_with(logLine(util::log::Level::Fatal, c.fatal)))
            << StripColours(r.Err).substr(0, 400);
    }
}

// A watch that could never work ends before anything starts, with the reason, and status 1:
// words no option took, and a threshold trigger that compares with "=".
TEST_F(WatchRuntime, WatchThatCanNeverWorkDoesNotStart) {
    const struct {
        std::vector<std::string> args;
        std::string fatal;
    } cases[] = {
        {{"-a", "jcmd", "<PID>", "Thread.print", "-t", "time=1"},
         "Can't start the watch: no option takes \"<PID>\" \"Thread.print\"; quote the action: -a "
         "\"jcmd <PID> Thread.print\""},
        {{"-t", "cpu=50", "-a", "echo"},
         "Can't start the watch: the trigger cpu=50 compares with =: a cpu trigger fires only "
         "above (>) or below (<) its value"},
        {{"-t", "time=1,conns=0", "-a", "echo"},
         "Can't start the watch: the trigger conns=0 compares with =: a conns trigger fires only "
         "above (>) or below (<) its value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        std::vector<std::string> args = {"watch", "--daemon", "-p", pid,
                                         "-c",    "1",        "-w", dir.Path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Out, banner + "\n");  // a fatal end has no final empty line
        EXPECT_TRUE(atTimeZero(r.Err).ends_with(logLine(util::log::Level::Fatal, c.fatal)))
            << StripColours(r.Err);
        // Nothing started: no daemon copy, no pid or log file, no report.
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
        EXPECT_EQ(StripColours(r.Err).find("Daemon started"), std::string::npos);
    }
}

// Not root, the heap and connections triggers can never measure another user's runtime: the watch
// does not start. Here the runtime is root's and trevlin runs as uid 65534.
TEST(WatchAnotherUser, HeapAndConnectionsOfAnotherUsersRuntimeDoNotStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run trevlin as uid 65534 beside a runtime of its own";
    }
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    for (const std::string trigger : {"heap>20", "conns>0", "cpu>90,HEAP<5"}) {
        SCOPED_TRACE(trigger);
        const RunResult r = RunProgram(
            "setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups", TREVLIN_BINARY,
                        "--script", "watch", "-p", pid, "-t", trigger, "-a", "echo", "-w", "/tmp"});
        EXPECT_EQ(r.ExitStatus, 1) << r.Err;
        const std::string kind = trigger.ends_with("<5") ? "heap<5" : trigger;
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find("Can't start the watch: the trigger " + kind +
                           " can measure only a runtime of the user trevlin runs as (or run as "
                           "root); process " +
                           pid + " belongs to \"root\", trevlin runs as \"nobody\""),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Watching started."), std::string::npos) << err;
    }
}

// Run as root against a runtime of uid 65534, the heap trigger (from the performance-data file)
// and the connections trigger measure it and fire.
TEST(WatchAnotherUser, RootMeasuresHeapAndConnections) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a runtime as uid 65534";
    }
    SampleRuntimeOptions options;
    options.HeapFraction = 0.5;
    options.Listeners = 1;
    options.RunAsId = 65534;
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    for (const std::string trigger : {"heap>20", "conns>0"}) {
        SCOPED_TRACE(trigger);
        TempDir dir;
        const RunResult r = RunTrevlin({"--debug", "watch", "-p", pid, "-t", trigger, "-c", "1",
                                        "-a", "echo fired <PID>", "-w", dir.Path()});
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_EQ(err.find("requires the same user"), std::string::npos) << err;
        if (trigger.starts_with("heap")) {
            EXPECT_NE(err.find(fmt::format("HeapTrigger PID {} reads the heap from /proc/{}/root/"
                                           "tmp/hsperfdata_",
                                           pid, pid)),
                      std::string::npos)
                << err;
        }
        const auto reports = filesLike(dir.Path(), "watch_pid" + pid + "_00_", "UTC.txt");
        ASSERT_EQ(reports.size(), 1U) << err;
        EXPECT_TRUE(ReadFile(dir.File(reports[0])).ends_with("fired " + pid + "\n"));
    }
}

}  // namespace
}  // namespace trevlin::test
