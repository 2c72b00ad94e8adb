// `trevlin watch` with the guards of a long unattended watch, through the built binary against the
// sample runtime: the checks before the start, conditions held for several checks, the cooldown
// between actions, the free-space guard, and what the action and script triggers learn from
// their environment (with the README's heap-dump action run for real).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test has its own directory for scripts, mounts and often the reports; the watched runtime
// and its pid come from the base class.
class WatchPolicies : public SharedRuntimeTest {
protected:
    // The arguments of a watch of the runtime with a one-second period; more may follow.
    std::vector<std::string> watchArgs(const std::vector<std::string>& triggers,
                                       const std::string& action, const std::string& workDir,
                                       const std::vector<std::string>& more = {}) const {
        // The action must stay at index 6: a test below inserts words at index 7, right behind it.
        std::vector<std::string> args = {"watch", "-d", "--script", "-p", pid,    "-a",
                                         action,  "-c", "1",        "-w", workDir};
        for (const auto& t : triggers) {
            args.insert(args.end(), {"-t", t});
        }
        // These come last, so a test can add options without touching the common ones.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    TempDir dir;
};

// Returns the part of log before the first occurrence of what (all of it when there is none).
std::string before(const std::string& log, const std::string& what) {
    return log.substr(0, log.find(what));
}

// The first three cases have a bad work directory and a usable action, the others a good directory
// and a program that cannot be run. Each goes through the foreground and the daemon start, and
// both must end with status 1 and the reason before anything is started.
TEST_F(WatchPolicies, NothingStartsWhenTheWorkDirectoryOrAProgramCannotServe) {
    const std::string file = dir.WriteFile("file", "");
    const std::string plain = dir.WriteFile("plain.sh", "#!/bin/sh\n");  // not executable
    const std::string readOnly = dir.File("read-only");
    fs::create_directory(readOnly);
    // Mounting may be refused, depending on who runs the test. The result is kept and looked at in
    // the loop, so that just the read-only case is left out.
    auto mounted = SmallFileSystem::Mount(readOnly, 64, true);
    // In the expected texts the action already has the pid in place of <PID>, while the script
    // trigger is shown as it was written.
    const struct {
        std::string name;
        std::string workDir;
        std::string action;
        std::string trigger;
        std::string fatal;  // after "Can't start the watch: "
    } cases[] = {
        {"missing work directory", dir.File("none"), "echo", "thread>0",
         "checking the work directory \"" + dir.File("none") +
             "\" failed: No such file or directory"},
        {"work directory is a file", file, "echo", "thread>0",
         "checking the work directory \"" + file + "\" failed: not a directory"},
        {"read-only work directory", readOnly, "echo", "thread>0",
         "checking the work directory \"" + readOnly + "\" failed: Read-only file system"},
        {"action not on PATH", dir.Path(), "no-such-program-x <PID>", "thread>0",
         "the action `no-such-program-x " + pid +
             "` cannot run: finding the program \"no-such-program-x\" failed: not found on PATH"},
        {"action not executable", dir.Path(), plain, "thread>0",
         "the action `" + plain + "` cannot run: finding the program \"" + plain +
             "\" failed: Permission denied"},
        {"script trigger missing", dir.Path(), "echo", "script=" + dir.File("none") + " <PID>",
         "the script trigger `" + dir.File("none") + " <PID>` cannot run: finding the program \"" +
             dir.File("none") + "\" failed: No such file or directory"},
    };
    for (const auto& c : cases) {
        if (c.workDir == readOnly && !mounted) {
            std::cout << "skipping the read-only case: " << mounted.error().Message << "\n";
            continue;
        }
        for (const bool daemon : {false, true}) {
            SCOPED_TRACE(c.name + (daemon ? " (daemon)" : ""));
            auto args = watchArgs({c.trigger}, c.action, c.workDir);
            if (daemon) {
                args.emplace_back("--daemon");
            }
            RunOptions bounded;
            // Should a watch start against expectation, this ends it, and the test fails instead
            // of hanging.
            bounded.Deadline = 60s;
            const RunResult r = RunTrevlin(args, bounded);
            EXPECT_EQ(r.ExitStatus, 1) << r.Err;
            const std::string err = StripColours(r.Err);
            EXPECT_NE(err.find("FATA["), std::string::npos) << err;
            EXPECT_NE(err.find("] Can't start the watch: " + c.fatal), std::string::npos) << err;
            EXPECT_EQ(err.find("Watching started."), std::string::npos) << err;
            EXPECT_EQ(err.find("Daemon started"), std::string::npos) << err;
            // Neither reports nor the daemon's files.
            if (fs::is_directory(c.workDir)) {
                // Reached only for real directories: for the missing one and the plain file there
                // is nothing to list, and the iterator would throw.
                for (const auto& entry : fs::directory_iterator(c.workDir)) {
                    // The test's own files lie in the same directory, so the check goes by the
                    // prefix; none of their names begins with watch.
                    const std::string name = entry.path().filename().string();
                    EXPECT_FALSE(name.starts_with("watch")) << name;
                }
            }
        }
    }
}

// Guards against an action left unquoted on the command line: the watch would otherwise run with
// echo alone and lose the other words.
TEST_F(WatchPolicies, WordsNoOptionTakesStopTheWatchBeforeItStarts) {
    // -a echo extra words: the shell gave the action one word, the rest no option takes.
    auto args = watchArgs({"thread>0"}, "echo", dir.Path());
    // Index 7 is the place right behind -a and its value: watch, -d, --script, -p, the pid, -a and
    // the action take 0 to 6.
    args.insert(args.begin() + 7, {"extra", "words"});
    const RunResult r = RunTrevlin(args);
    ASSERT_EQ(r.ExitStatus, 1) << r.Err;
    const std::string err = StripColours(r.Err);
    // The proposed command joins the action and the stray words in their order, so that it can be
    // used as it stands.
    EXPECT_NE(err.find("] Can't start the watch: no option takes \"extra\" \"words\"; quote the "
                       "action: -a \"echo extra words\""),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Watching started."), std::string::npos) << err;
    EXPECT_TRUE(ReportsOf(dir.Path(), runtime->Pid()).empty());
}

// Each case counts the checks logged up to the first firing and compares them with the number that
// --for asks for.
TEST_F(WatchPolicies, ConditionsFireOnlyAfterHoldingOnConsecutiveChecks) {
    // Fails on every run but the second: with --for 2 it fires on the fourth.
    const std::string flaky = WriteScript(dir, "flaky.sh",
                                          "n=$(($(cat \"$0.n\" 2>/dev/null || echo 0) + 1))\n"
                                          "echo $n > \"$0.n\"\n"
                                          "[ $n -eq 2 ]\n");
    // The script keeps its run number in a file beside it. Run 1 fails and is the first in a row,
    // run 2 succeeds and breaks the row, run 3 fails and is again the first, run 4 the second.
    // With --for 2 it therefore fires at check 4; counting failures without regard to the break
    // would fire at check 3.
    const struct {
        std::string name;
        std::string trigger;
        std::string holdFor;
        std::size_t checks;  // up to and with the one that fires
    } cases[] = {
        {"default", "thread>0", "", 1},
        {"thread held 3", "thread>0", "3", 3},
        {"script failed twice in a row", "script=" + flaky, "2", 4},
        {"time ignores it", "time=1", "5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        // The script's run count starts at 1 again; a count left from before would shift the one
        // success to another check or lose it.
        fs::remove(flaky + ".n");
        std::vector<std::string> more = {"-o", "1"};
        // An empty text leaves the option out, so that the default is what is tested.
        if (!c.holdFor.empty()) {
            more.insert(more.end(), {"--for", c.holdFor});
        }
        const RunResult r = RunTrevlin(watchArgs({c.trigger}, "echo fired", work.Path(), more));
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        const std::string fired = "Condition meet `";
        ASSERT_NE(err.find(fired), std::string::npos) << err;
        // The check that fires is logged before its firing, so it is in the count: 3 for a
        // condition held three times.
        EXPECT_EQ(CountOf(before(err, fired), "] Checking "), c.checks) << err;
        EXPECT_EQ(ReportsOf(work.Path(), runtime->Pid()).size(), 1u);
        // The time case is left out: it is given --for 5 but fires at its first check, so the
        // announcement is not asked of it.
        if (!c.holdFor.empty() && c.checks > 1) {
            EXPECT_NE(err.find("  Conditions must hold on " + c.holdFor + " consecutive checks"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("--for " + c.holdFor), std::string::npos) << err;
        }
    }
}

// The condition holds at each check, there is no limit on the actions, and the cooldown is far
// longer than the test. So one action runs, the firings after it are skipped, and the watch ends
// by the signal.
TEST_F(WatchPolicies, CooldownSkipsFiringsWithoutCountingThem) {
    auto w = BackgroundProgram::StartTrevlin(
        watchArgs({"thread>0"}, "echo fired", dir.Path(), {"-o", "0", "--cooldown", "3600"}));
    ASSERT_TRUE(w) << w.error().Message;
    // Two firings after the first action fall into the cooldown.
    const std::string skipped = "action skipped: cooldown";
    // The result is not looked at here: if the lines do not come, the count after the watch's end
    // fails and shows the whole output.
    w->WaitForErr(skipped, 2);
    w->Signal(SIGTERM);
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_GE(CountOf(err, skipped), 2u) << err;
    EXPECT_NE(err.find("INFO["), std::string::npos);
    EXPECT_NE(err.find("  Cooldown 3600 seconds after each action"), std::string::npos) << err;
    // At least three firings took place, one acted on and two skipped, yet the number of
    // executions is 1.
    EXPECT_NE(err.find("Number of executions 1."), std::string::npos) << err;
    EXPECT_EQ(ReportsOf(dir.Path(), runtime->Pid()).size(), 1u);
}

// The same small file system is used twice. A minimum of 2 MiB, more than it can hold, stops each
// action; a minimum of 1 MiB lets one through, which shows that the guard and not the place kept
// the first watch from acting.
TEST_F(WatchPolicies, TooLittleFreeSpaceSkipsTheActionWithoutCountingIt) {
    const std::string small = dir.File("small");
    fs::create_directory(small);
    // The size is in KiB: 1024 make the 1.0 MiB that the message below names.
    auto mounted = SmallFileSystem::Mount(small, 1024);
    if (!mounted) {
        GTEST_SKIP() << mounted.error().Message;
    }
    auto w = BackgroundProgram::StartTrevlin(
        watchArgs({"thread>0"}, "echo fired", small, {"-o", "0", "--min-free", "2"}));
    ASSERT_TRUE(w) << w.error().Message;
    const std::string skipped =
        "action skipped: 1.0 MiB free in " + small + ", below the minimum of 2 MiB";
    w->WaitForErr(skipped, 2);
    w->Signal(SIGTERM);
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_GE(CountOf(err, "WARN["), 2u) << err;
    EXPECT_GE(CountOf(err, skipped), 2u) << err;
    EXPECT_NE(err.find("Number of executions 0."), std::string::npos) << err;
    EXPECT_TRUE(ReportsOf(small, runtime->Pid()).empty());

    // With enough room the same watch acts.
    const RunResult roomy =
        RunTrevlin(watchArgs({"thread>0"}, "echo fired", small, {"-o", "1", "--min-free", "1"}));
    // The whole file system is 1 MiB, so this is the limit case: free space equal to the minimum
    // is enough.
    EXPECT_EQ(roomy.ExitStatus, 0) << roomy.Err;
    EXPECT_EQ(ReportsOf(small, runtime->Pid()).size(), 1u) << roomy.Err;
}

// Root may use the reserved blocks, so a guard that counted them would see enough room here and
// act. The minimum is put between the two figures to tell the two ways of counting apart.
TEST_F(WatchPolicies, TheFreeSpaceGuardCountsWhatDfShowsAsAvailableAlsoForRoot) {
    // Half of an 8 MiB ext2 file system is kept back for root: free for root are about 7 MiB,
    // available (what df shows, and what the guard must count) about 3.5 MiB.
    const std::string mountPoint = dir.File("reserved");
    fs::create_directory(mountPoint);
    // The size is in KiB, so 8192 are 8 MiB, and 50 is the share in percent that is kept for root.
    auto mounted = SmallFileSystem::MountWithReserve(mountPoint, dir.File("image"), 8192, 50);
    if (!mounted) {
        GTEST_SKIP() << mounted.error().Message;
    }
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &st), 0);
    constexpr double mebibyte = 1024.0 * 1024.0;
    // As trevlin reckons it: bytes first, then MiB.
    const double available =
        static_cast<double>(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize) / mebibyte;
    // f_bfree counts the reserved blocks too, while f_bavail above leaves them out; both are in
    // units of f_frsize.
    const double free =
        static_cast<double>(static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize) / mebibyte;
    // These two make sure the set-up can tell the difference: with less than 5 available and more
    // than 6 free, the minimum of 5 lies between them.
    ASSERT_LT(available, 5.0);
    ASSERT_GT(free, 6.0);

    auto w = BackgroundProgram::StartTrevlin(
        watchArgs({"thread>0"}, "echo fired", mountPoint, {"-o", "0", "--min-free", "5"}));
    ASSERT_TRUE(w) << w.error().Message;
    // The figure is worked out from the mounted file system, because its own tables take some of
    // the space and a fixed number would depend on how it was made. It is rounded to one decimal,
    // as in the message.
    const std::string skipped = fmt::format(
        "action skipped: {:.1f} MiB free in {}, below the minimum of 5 MiB", available, mountPoint);
    w->WaitForErr(skipped, 1);
    w->Signal(SIGTERM);
    const RunResult r = w->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(StripColours(r.Err).find(skipped), std::string::npos) << r.Err;
    EXPECT_TRUE(ReportsOf(mountPoint, runtime->Pid()).empty());
}

// The settings must survive the way from the launcher's options through the command line of the
// copy to the watch itself. The launcher's output shows the second step, the copy's log and its
// number of checks the third.
TEST_F(WatchPolicies, DaemonCopyKeepsTheNewSettings) {
    const RunResult launcher = RunTrevlin(
        watchArgs({"thread>0"}, "echo fired", dir.Path(),
                  {"-o", "1", "--daemon", "--for", "2", "--cooldown", "7", "--min-free", "1"}));
    ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
    const std::string launched = StripColours(launcher.Err);
    EXPECT_NE(launched.find(" --for 2 --cooldown 7 --min-free 1 --workdir "), std::string::npos)
        << launched;
    const auto at = launched.rfind("Daemon started with pid ");
    ASSERT_NE(at, std::string::npos) << launched;
    // 24 is the length of the words searched for, so the number starts right there. atoi stops at
    // the first character that is no digit and gives 0 when there is none.
    const int copy = std::atoi(launched.c_str() + at + 24);
    ASSERT_TRUE(WaitForReports(dir.Path(), runtime->Pid(), 1));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // Signal 0 sends nothing and just asks whether the process is there. The test for more than 1
    // matters, since a pid of 0 would mean this process's own group. The log is read after the
    // copy has gone, when it is complete.
    while (copy > 1 && ::kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::string log;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        if (entry.path().extension() == ".log") {
            log = StripColours(ReadFile(entry.path().string()));
        }
    }
    for (const std::string line : {"  Conditions must hold on 2 consecutive checks",
                                   "  Cooldown 7 seconds after each action",
                                   "  Minimum free space 1 MiB in the work directory"}) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // With --for 2 the second check fires, so the setting is not only announced but in force.
    EXPECT_EQ(CountOf(before(log, "Condition meet `"), "] Checking "), 2u) << log;
}

// The action and the script write down the variables they get, and the test compares the full
// text. This also catches a variable that should not be there, above all the stale ones planted
// below.
TEST_F(WatchPolicies, TheActionAndScriptTriggersLearnTheWatchFromTheirEnvironment) {
    // Sorting gives the variables a fixed order, without which the texts could not be compared.
    // Those of the daemon start are left out.
    const std::string show = "env | grep '^TREVLIN_' | grep -v '^TREVLIN_DAEMON' | sort";
    const std::string action = WriteScript(dir, "action.sh", show + "\n");
    // Fails, and so fires, every time; leaves its environment of the last run behind.
    const std::string script = WriteScript(dir, "script.sh", show + " > \"$0.env\"\nexit 1\n");
    // The watch starts here with the relative work directory "work", so the full path expected in
    // TREVLIN_WORKDIR shows that it was resolved against the directory of the start.
    TempDir launch;
    fs::create_directory(launch.File("work"));
    RunOptions options;
    options.WorkDir = launch.Path();
    // Left over from an enclosing watch: must never reach the script trigger.
    options.Env["TREVLIN_REPORT"] = "stale";
    // This one and the next go to the script as well: its expected text has no trigger, run or
    // report.
    options.Env["TREVLIN_TRIGGER"] = "stale";
    options.Env["TREVLIN_RUN"] = "stale";
    const RunResult r = RunTrevlin(
        watchArgs({"script=" + script + " <PID>"}, action + " <WORKDIR>", "work", {"-o", "2"}),
        options);
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string work = launch.File("work");
    // The index is used as the occurrence number below, so the reports must come in the order of
    // the actions, the first with 0.
    const auto files = ReportsOf(work, runtime->Pid());
    ASSERT_EQ(files.size(), 2u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // Placeholder 1 is used twice, because the pid inside the runtime's namespace is the same
        // as outside here.
        const std::string expected = fmt::format(
            "TREVLIN_NSPID={1}\nTREVLIN_OCCURRENCE={0}\nTREVLIN_PID={1}\nTREVLIN_REPORT={2}\n"
            "TREVLIN_RUN=1\nTREVLIN_TRIGGER=When script ({3} <PID>) return code != 0 "
            "\nTREVLIN_WORKDIR={4}\n",
            i, pid, files[i], script, work);
        // What stands before the action's output varies, so only the end is compared. The line end
        // and blank line in front make sure that no further variable comes before the first
        // expected one.
        EXPECT_TRUE(ReadFile(files[i]).ends_with("+\n\n" + expected)) << ReadFile(files[i]);
    }
    // The script's last run came before the second action.
    EXPECT_EQ(ReadFile(script + ".env"),
              fmt::format("TREVLIN_NSPID={0}\nTREVLIN_OCCURRENCE=1\nTREVLIN_PID={0}\n"
                          "TREVLIN_WORKDIR={1}\n",
                          pid, work));

    // --test: the pid and work directory given, no trigger and no report.
    const RunResult test = RunTrevlin(
        {"watch", "--script", "--test", "-p", "99999", "-t", "x", "-a", action, "-w", "work"},
        options);
    EXPECT_EQ(test.ExitStatus, 0) << test.Err;
    // In sorted order a report, run or trigger variable would stand between the pid and the work
    // directory. The unbroken text shows that none was passed on, although the same options still
    // carry the stale ones.
    EXPECT_NE(test.Out.find(fmt::format(
                  "\nTREVLIN_OCCURRENCE=0\nTREVLIN_PID=99999\nTREVLIN_WORKDIR={}\n", work)),
              std::string::npos)
        << test.Out;
}

// The heap-dump action shown in the README, taken from it and run against the runtime: every dump
// gets its own file, beside its report and named after it, also from the second dump on.
TEST_F(WatchPolicies, ReadmeHeapDumpActionKeepsEveryDump) {
    // The script is taken from the README at run time, so a change of the example there is tested
    // without a change here.
    std::ifstream readme(std::string(TREVLIN_SOURCE_DIR) + "/README.md");
    std::string script;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        // A shell line starts a new candidate and drops what an earlier one left.
        if (line == "#!/bin/sh") {
            inside = true;
            script.clear();
        }
        // Looked at before the line is added, so the closing fence does not get into the script. A
        // block without the heap dump command is passed over and the search goes on.
        if (inside && line == "```") {
            if (script.find("GC.heap_dump") != std::string::npos) {
                break;
            }
            inside = false;
        }
        if (inside) {
            // getline takes the line end away, so it is put back.
            script += line + "\n";
        }
    }
    // When no block fits, the text holds the last candidate or nothing, and this stops the test
    // before a wrong script is run.
    ASSERT_NE(script.find("GC.heap_dump"), std::string::npos) << "no heap-dump example in README";
    const std::string action = dir.WriteFile("heap-dump", script);
    // The watch refuses an action that is not executable, and the file is written as plain text.
    fs::permissions(action, fs::perms::owner_all);
    TempDir work;
    RunOptions options;
    // jcmd of the JDK that runs the sample runtime.
    options.Env["PATH"] = fs::path(TREVLIN_SAMPLE_JAVA).parent_path().string() + ":" +
                          std::string(std::getenv("PATH"));
    const RunResult r =
        RunTrevlin(watchArgs({"time=1"}, action, work.Path(), {"-o", "2"}), options);
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(StripColours(r.Err).find("Can't execute configured action"), std::string::npos)
        << r.Err;
    const auto files = ReportsOf(work.Path(), runtime->Pid());
    // Two actions are needed: the second shows that a dump does not collide with the one before
    // it.
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& report : files) {
        SCOPED_TRACE(report);
        // The 4 takes off ".txt", so a report x.txt must have its dump in x.hprof. Both reports
        // have different names, and so have their dumps.
        const std::string dump = report.substr(0, report.size() - 4) + ".hprof";
        EXPECT_TRUE(fs::is_regular_file(dump));
        // An empty file would mean that the name was taken but no dump was written.
        EXPECT_GT(fs::file_size(dump), 0u);
        EXPECT_NE(ReadFile(report).find("Heap dump file created"), std::string::npos)
            << ReadFile(report);
    }
}

}  // namespace
}  // namespace trevlin::test
