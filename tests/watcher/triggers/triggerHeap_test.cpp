// The heap trigger: the jstat table parser on captured outputs, jstat's printed figures, the
// trigger on made performance-data files and, without one, against a stand-in jstat script in a
// made-up JDK home, and the real sample runtime's file and the JDK's real jstat under the Serial,
// Parallel and G1 collectors.
#include "watcher/triggers/triggerHeap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/standInJdk.hpp"
#include "tests/support/tempDir.hpp"
#include "watcher/triggers/jvm/perfDataSource.hpp"

namespace trevlin::watcher::triggers {
namespace {

// This machine's own tree, where jstat is looked for.
const platform::LinuxFiles hostFiles;

using CountingRunner = test::RecordingRunner;
using test::StandInJdk;

// Every test that uses this runtime shares PID 4242 and owner "tester". The owner has to match the
// user the fake facts report, because the trigger refuses a runtime of another user before it runs
// jstat. Tests that need a mismatch overwrite Owner on the returned copy.
processlocator::VarnProcess runtimeWithJdk(const std::string& jdkHome) {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = "tester";
    p.JavaSdkHome = jdkHome;
    p.JavaVersion = "17.0.9";
    return p;
}

// Builds jstat's output shape: a line of column names, then a line of values, paired by position.
// Both strings therefore need the same number of words. With two empty strings the output is just
// two line breaks, which is no table.
std::string table(const std::string& names, const std::string& values) {
    return names + "\n" + values + "\n";
}

TEST(HeapTrigger, ComparesUsedOverMaximumStrictly) {
    struct Case {
        std::string name;
        std::string op;
        std::int64_t limit;
        std::string capacity;
        std::string used;
        bool fires;
    };
    // The minima are above zero and the maxima differ, so the two generations add up: 400 + 600 =
    // 1000.
    const std::string serial = table("NGCMN NGCMX OGCMN OGCMX", "100.0 400.0 300.0 600.0");
    // Both minima are 0.0 and both maxima are the same, the mark of a region-based heap whose
    // generations share one space. The maximum is then 1000 and 900 / 1000 = 0.9 passes 89%;
    // adding the maxima would give 2000 and a ratio of 0.45, which would not fire.
    const std::string regions = table("NGCMN NGCMX OGCMN OGCMX", "0.0 1000.0 0.0 1000.0");
    const std::string fixedEqual = table("NGCMN NGCMX OGCMN OGCMX", "500.0 500.0 500.0 500.0");
    // Eden and old make 900. The survivor column S0U is there to be left out: counting its 50
    // would give 950, and the "at the limit" case would fire at 90%.
    const std::string used900 = table("S0U EU OU", "50.0 300.0 600.0");
    const std::string used901 = table("S0U EU OU", "50.0 301.0 600.0");
    // The two cases with empty output use opposite operators on purpose. If missing output were
    // read as a ratio of 0, "<" with 100 would fire, so a failed reading must stay distinct from
    // an empty heap.
    const std::vector<Case> cases = {
        {"at the limit", ">", 90, serial, used900, false},
        {"above the limit", ">", 90, serial, used901, true},
        {"below", "<", 91, serial, used900, true},
        {"not below", "<", 90, serial, used900, false},
        {"region-based maximum is counted once", ">", 89, regions, used900, true},
        {"equal fixed generations are added", ">", 89, fixedEqual, used900, true},
        {"missing columns count as 0", ">", 0, table("NGCMX", "1000.0"), table("OU", "1.0"), true},
        {"empty output: not a number, above", ">", 0, "", "", false},
        {"empty output: not a number, below", "<", 100, "", "", false},
        {"no maximum is no reading", ">", 100, table("NGCMX", "0.0"), used900, false},
    };
    StandInJdk jdk;
    const auto runtime = runtimeWithJdk(jdk.Home());
    fakes::FakeProcessFacts facts;
    CountingRunner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jdk.Prints("-gccapacity", c.capacity);
        jdk.Prints("-gc", c.used);
        HeapTrigger trigger(4242, c.limit, *ParseComparison(c.op), runtime, facts, runner,
                            hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

// Pins the exact jstat command lines, their order, and the log text of one check. The fake facts
// know no process 4242, so opening the performance-data file fails first and that error becomes
// the stated reason for using jstat.
TEST(HeapTrigger, RunsJstatTwicePerCheckAndLogsTheFigures) {
    test::LogCapture log(true);
    StandInJdk jdk;
    jdk.Prints("-gccapacity", table("NGCMN NGCMX OGCMN OGCMX", "100.0 400.0 300.0 600.0"));
    jdk.Prints("-gc", table("EU OU", "300.0 600.0"));
    // The trailing slash must not double in the program path: the expected path below is the home
    // followed by a single "/bin/jstat".
    const auto runtime = runtimeWithJdk(jdk.Home() + "/");
    fakes::FakeProcessFacts facts;
    CountingRunner runner;
    HeapTrigger trigger(4242, 90, Comparison::Above, runtime, facts, runner, hostFiles);
    EXPECT_FALSE(trigger.IsTriggered());

    // This has to be an ASSERT, since the lines after it index both requests and would read past
    // the end if a run were missing.
    ASSERT_EQ(runner.Requests.size(), 2U);
    EXPECT_EQ(runner.Requests[0].Program, jdk.Home() + "/bin/jstat");
    // The first argument is the program's own name, as in argv[0], so a real run receives the
    // option and the PID as its first and second parameters.
    EXPECT_EQ(runner.Requests[0].Args, (std::vector<std::string>{"jstat", "-gccapacity", "4242"}));
    EXPECT_EQ(runner.Requests[1].Args, (std::vector<std::string>{"jstat", "-gc", "4242"}));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "DEBU HeapTrigger PID 4242 reads the heap with jstat: OpenPerfData: process "
                  "4242 has ended",
                  "DEBU HeapTrigger Max 1000.000000. Used 900.000000, Ratio 0.900000, Target > "
                  "0.900000"}));
    // These two strings describe the trigger, not its last reading: the first repeats the
    // expression it came from, the second adds the Java version and the PID.
    EXPECT_EQ(trigger.ToArg(), "heap>90");
    EXPECT_EQ(trigger.ToString(), "When heap size (17.0.9) for PID 4242 is > 90%");
}

// The comparison is "<" with 10, so a failed run that was read as 0% would fire. Staying silent
// shows that output without a table gives no reading rather than a zero.
TEST(HeapTrigger, AFailedJstatRunIsLoggedWithTheAttachHint) {
    test::LogCapture log;
    StandInJdk jdk;
    // The refusal keeps its line break, and the log message carries it unchanged, so the attach
    // hint begins on a new line with a comma. The user named in the hint is the runtime's owner.
    const std::string refusal = "4242 not found: Could not attach to 4242\n";
    jdk.Prints("-gccapacity", refusal);
    jdk.Prints("-gc", refusal);
    jdk.ExitsWith(1);
    const auto runtime = runtimeWithJdk(jdk.Home());
    fakes::FakeProcessFacts facts;
    CountingRunner runner;
    HeapTrigger trigger(4242, 10, Comparison::Below, runtime, facts, runner, hostFiles);
    EXPECT_FALSE(trigger.IsTriggered());

    // The failed run's output still goes to the parser, which finds no table in it.
    ASSERT_FALSE(log.Entries().empty());
    EXPECT_EQ(log.Entries()[0], "ERRO Error on " + jdk.Home() +
                                    "/bin/jstat [jstat -gccapacity 4242], " + refusal +
                                    ", try running trevlin with user `tester`");
    // The second run is made and logged all the same.
    ASSERT_EQ(runner.Requests.size(), 2U);
    EXPECT_EQ(runner.Requests[1].Args, (std::vector<std::string>{"jstat", "-gc", "4242"}));
    const std::string gcError = "ERRO Error on " + jdk.Home() + "/bin/jstat [jstat -gc 4242], " +
                                refusal + ", try running trevlin with user `tester`";
    // The second error is searched for instead of indexed, so the test does not depend on what
    // else is logged between the two runs.
    EXPECT_NE(std::find(log.Entries().begin(), log.Entries().end(), gcError), log.Entries().end());

    // A table printed by a failing run still counts.
    jdk.Prints("-gccapacity", table("NGCMX OGCMX", "100.0 100.0"));
    jdk.Prints("-gc", table("EU OU", "1.0 2.0"));
    EXPECT_TRUE(trigger.IsTriggered());
}

// Covers the refusals made before jstat is run: an operator that does not suit a heap, a current
// user that cannot be determined, and a user other than the owner. Names are compared exactly,
// including the domain part and letter case.
TEST(HeapTrigger, RefusalsRunNothing) {
    struct Case {
        std::string name;
        std::string op;
        std::string owner;
        std::optional<std::string> user;
        std::string logged;
    };
    const std::string sameUser =
        "ERRO Heap trigger requires the same user of varn process to work. Try running trevlin "
        "with user `";
    const std::vector<Case> cases = {
        {"equals", "=", "tester", "tester", "ERRO Operator = is not valid for heap trigger"},
        {"unknown user", "<", "tester", std::nullopt,
         "ERRO Can't identify running user, CurrentUser: no user name"},
        {"another user", "<", "SERVER1\\svc", "SERVER1\\ops", sameUser + "SERVER1\\svc`"},
        {"letter case differs", "<", "Tester", "tester", sameUser + "Tester`"},
    };
    StandInJdk jdk;
    // At 1.0 of 1000.0 the "<" cases would fire at 90% if jstat were consulted, so a silent
    // trigger means the refusal came first.
    jdk.Prints("-gccapacity", table("NGCMX", "1000.0"));
    jdk.Prints("-gc", table("EU", "1.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto runtime = runtimeWithJdk(jdk.Home());
        runtime.Owner = c.owner;
        fakes::FakeProcessFacts facts;
        facts.User = c.user;
        CountingRunner runner;
        HeapTrigger trigger(4242, 90, *ParseComparison(c.op), runtime, facts, runner, hostFiles);
        EXPECT_FALSE(trigger.IsTriggered());
        // The second check shows that a refusal is not remembered: the message is logged again at
        // each check, unlike the line naming the source of the figures, which is logged once.
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(log.Entries(), std::vector<std::string>(2, c.logged));
    }
}

// Tries an empty JDK home and an existing directory with no jstat in it. The tool is looked for in
// the real file tree before it is started, so the runner sees no request, and nothing is logged at
// the levels captured without debug output.
TEST(HeapTrigger, AMissingJdkToolIsAQuietFailedReading) {
    test::LogCapture log;
    test::TempDir empty;
    fakes::FakeProcessFacts facts;
    CountingRunner runner;
    for (const std::string& home : {std::string(), empty.Path()}) {
        SCOPED_TRACE(home);
        const auto runtime = runtimeWithJdk(home);
        HeapTrigger trigger(4242, 90, Comparison::Below, runtime, facts, runner, hostFiles);
        EXPECT_FALSE(trigger.IsTriggered());
        // Asks for the maximum directly, because a false IsTriggered alone could also come from a
        // ratio that is not below the limit.
        EXPECT_FALSE(trigger.getHeapMaxsize().has_value());
    }
    EXPECT_TRUE(runner.Requests.empty());
    EXPECT_TRUE(log.Entries().empty());
}

// A performance-data file with the six counters behind the heap check's columns, in bytes.
std::string heapFile(std::int64_t youngMin, std::int64_t youngMax, std::int64_t oldMin,
                     std::int64_t oldMax, std::int64_t eden, std::int64_t old) {
    test::PerfDataBuilder b;
    b.FileSize = 32768;
    // The minimum and maximum capacities stand behind NGCMN, NGCMX, OGCMN and OGCMX, and the two
    // used counters behind EU and OU. Generation 0 is young and generation 1 is old. Callers pass
    // bytes, while the figures compared and logged are in units of 1024 bytes.
    b.Text("sun.rt.javaCommand", "SampleRuntime")
        .Counter("sun.gc.generation.0.minCapacity", youngMin)
        .Counter("sun.gc.generation.0.maxCapacity", youngMax)
        .Counter("sun.gc.generation.0.space.0.used", eden)
        .Counter("sun.gc.generation.1.minCapacity", oldMin)
        .Counter("sun.gc.generation.1.maxCapacity", oldMax)
        .Counter("sun.gc.generation.1.space.0.used", old);
    return b.Build();
}

TEST(HeapTrigger, ComputesTodaysFigureFromTheFile) {
    struct Case {
        std::string name;
        std::string file;
        std::int64_t limit;
        bool fires;
        std::string logged;
    };
    constexpr std::int64_t kib = 1024;
    // The figures are rounded to one decimal, as jstat prints them, before any arithmetic. In the
    // g1 cases the old generation holds 2000 KiB and 768 bytes, which is 2000.75 and becomes
    // 2000.8, so the use is 3000.8 rather than 3000.75. The maxima differ by 16 bytes, yet both
    // become 262144.0. The ratio 0.011447 lies between the limits of 1% and 2%. A minimum of 52
    // bytes is 0.0508 KiB and rounds up to 0.1.
    const std::vector<Case> cases = {
        // The minima of a few bytes print as 0.0 and the maxima as one figure: counted once.
        {"g1", heapFile(24, 268435480, 8, 268435464, 1000 * kib, 2000 * kib + 768), 1, true,
         "DEBU HeapTrigger Max 262144.000000. Used 3000.800049, Ratio 0.011447, Target > "
         "0.010000"},
        {"g1 not above", heapFile(24, 268435480, 8, 268435464, 1000 * kib, 2000 * kib + 768), 2,
         false,
         "DEBU HeapTrigger Max 262144.000000. Used 3000.800049, Ratio 0.011447, Target > "
         "0.020000"},
        {"serial: both maxima add up",
         heapFile(100 * kib, 400 * kib, 300 * kib, 600 * kib, 300 * kib, 600 * kib), 90, false,
         "DEBU HeapTrigger Max 1000.000000. Used 900.000000, Ratio 0.900000, Target > 0.900000"},
        {"serial above", heapFile(100 * kib, 400 * kib, 300 * kib, 600 * kib, 301 * kib, 600 * kib),
         90, true,
         "DEBU HeapTrigger Max 1000.000000. Used 901.000000, Ratio 0.901000, Target > 0.900000"},
        // Minima above 0.05 KiB print as 0.1: no longer a region-based heap.
        {"minimum of 52 bytes", heapFile(52, 1000 * kib, 0, 1000 * kib, 0, 1500 * kib), 74, true,
         "DEBU HeapTrigger Max 2000.000000. Used 1500.000000, Ratio 0.750000, Target > "
         "0.740000"},
        // Figures that cannot be a heap are no reading at all.
        {"no maximum is no reading", heapFile(0, 0, 0, 0, 1024, 0), 100, false,
         "ERRO HeapTrigger PID 4242 read no heap figures from /fake/4242/hsperfdata/4242: "
         "the maximum heap is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].PerfData = c.file;
        CountingRunner runner;
        // No jstat can exist under this path, so every figure in the log has to come from the
        // file.
        const auto runtime = runtimeWithJdk("/nonexistent/jdk");
        HeapTrigger trigger(4242, c.limit, Comparison::Above, runtime, facts, runner, hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        // This also holds for the case with a maximum of 0: the file was readable and its figures
        // were rejected, which is reported as an error and does not lead to a jstat run.
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(log.Entries(),
                  (std::vector<std::string>{
                      "DEBU HeapTrigger PID 4242 reads the heap from /fake/4242/hsperfdata/4242",
                      c.logged}));
    }
}

// The file stays open between checks; when it goes bad the trigger turns to jstat, says so once,
// and looks for the file afresh at the next check.
TEST(HeapTrigger, SaysOnceWhichSourceItUsesAndFallsBackToJstat) {
    test::LogCapture log(true);
    StandInJdk jdk;
    // The two sources disagree so that the result tells which one was used: jstat says 1500 of
    // 2000, or 75%, which is above the limit of 50, while the first file says 100 of 1000, or 10%,
    // which is not.
    jdk.Prints("-gccapacity", table("NGCMN NGCMX OGCMN OGCMX", "0.0 2000.0 0.0 2000.0"));
    jdk.Prints("-gc", table("EU OU", "1500.0 0.0"));
    const auto runtime = runtimeWithJdk(jdk.Home());
    fakes::FakeProcessFacts facts;
    facts.Processes[4242].PerfData = heapFile(0, 1000 * 1024, 0, 1000 * 1024, 100 * 1024, 0);
    CountingRunner runner;
    HeapTrigger trigger(4242, 50, Comparison::Above, runtime, facts, runner, hostFiles);

    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());
    // One open and two reads for two checks: the handle is kept, and the counters are read anew
    // each time.
    EXPECT_EQ(facts.Calls["OpenPerfData"], 1);
    EXPECT_EQ(facts.Calls["ReadPerfData"], 2);
    EXPECT_TRUE(runner.Requests.empty());

    // A file without the old generation's counter.
    test::PerfDataBuilder partial;
    // With the young maximum as its sole counter, the file already fails at
    // sun.gc.generation.0.minCapacity, which is the counter the log line names.
    partial.Counter("sun.gc.generation.0.maxCapacity", 1024);
    facts.Processes[4242].PerfData = partial.Build();
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_TRUE(trigger.IsTriggered());
    // Two checks with two runs each. A file that lacks a counter does not cost the handle, since
    // the number of opens is still 1 further down.
    EXPECT_EQ(runner.Requests.size(), 4U);

    // Gone altogether: the handle is dropped and the file looked for at each check.
    facts.Processes[4242].PerfData.reset();
    // This check finds out through the open handle that the file is gone, drops the handle and
    // uses jstat, without a new open. The next check has no handle and so tries to open the file,
    // which raises the count to 2.
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_EQ(facts.Calls["OpenPerfData"], 1);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_EQ(facts.Calls["OpenPerfData"], 2);

    // Back again.
    facts.Processes[4242].PerfData = heapFile(0, 1000 * 1024, 0, 1000 * 1024, 600 * 1024, 0);
    // Both sources would fire now, the file with 600 of 1000. What proves the return to the file
    // is the run count below: 8 is four jstat checks of two runs each, with none added here.
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_EQ(runner.Requests.size(), 8U);

    std::vector<std::string> sources;
    for (const auto& entry : log.Entries()) {
        if (entry.find(" reads the heap ") != std::string::npos) {
            sources.push_back(entry);
        }
    }
    // Seven checks give three lines, one for each change of source. The reason for using jstat
    // changes from a missing counter to a missing file in between, but that alone brings no new
    // line.
    EXPECT_EQ(
        sources,
        (std::vector<std::string>{
            "DEBU HeapTrigger PID 4242 reads the heap from /fake/4242/hsperfdata/4242",
            "DEBU HeapTrigger PID 4242 reads the heap with jstat: /fake/4242/hsperfdata/4242: "
            "no counter sun.gc.generation.0.minCapacity",
            "DEBU HeapTrigger PID 4242 reads the heap from /fake/4242/hsperfdata/4242",
        }));
}

// For a runtime in a container the JDK home is the container's path: the jstat found there from
// here would be the container's program or this machine's, never a safe or right one. Without the
// file the check says so once and does not fire; with it the file serves as for any runtime.
TEST(HeapTrigger, RunsNoJstatForARuntimeInAnotherMountNamespace) {
    test::LogCapture log(true);
    StandInJdk jdk;
    // This jstat would report 75% and fire at a limit of 50, so a trigger that stays silent shows
    // it was not consulted, although it can be found under the JDK home.
    jdk.Prints("-gccapacity", table("NGCMN NGCMX OGCMN OGCMX", "0.0 2000.0 0.0 2000.0"));
    jdk.Prints("-gc", table("EU OU", "1500.0 0.0"));
    auto runtime = runtimeWithJdk(jdk.Home());
    runtime.OtherMountNamespace = true;
    fakes::FakeProcessFacts facts;
    // The entry has to exist even without a file: for an unknown PID the open reports that the
    // process has ended, which is a different message from the one expected below.
    facts.Processes[4242] = {};  // runs, publishes no file
    CountingRunner runner;
    HeapTrigger trigger(4242, 50, Comparison::Above, runtime, facts, runner, hostFiles);

    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_TRUE(runner.Requests.empty());
    // Two checks, one error: the message is not repeated while the situation stays the same.
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "ERRO HeapTrigger PID 4242 has no heap figures: OpenPerfData: not readable for "
                  "process 4242; jstat is not run for a runtime in another mount namespace"}));

    facts.Processes[4242].PerfData = heapFile(0, 1000 * 1024, 0, 1000 * 1024, 600 * 1024, 0);
    // Fires on 600 of 1000 from the file, after two checks without one, so the earlier failure
    // does not stop the trigger from looking again.
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_TRUE(runner.Requests.empty());
}

// Both files open but cannot be used, each for its own reason. The trigger must pass that reason
// to the log and still get a figure from jstat: 99.0 of 100.0 is above 98%.
TEST(HeapTrigger, FallsBackOnAFileThatIsNotReadyOrNotOne) {
    test::PerfDataBuilder notReady;
    notReady.Accessible = false;
    // The single counter does not matter, because a file marked as not accessible is turned down
    // before its counters are looked up.
    notReady.Counter("sun.gc.generation.0.maxCapacity", 1024);
    struct Case {
        std::string name;
        std::string file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"not set up yet", notReady.Build(), "/fake/4242/hsperfdata/4242: not set up yet"},
        {"garbage", std::string(100, 'x'), "/fake/4242/hsperfdata/4242: no performance-data magic"},
    };
    StandInJdk jdk;
    jdk.Prints("-gccapacity", table("NGCMX", "100.0"));
    jdk.Prints("-gc", table("EU", "99.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(true);
        const auto runtime = runtimeWithJdk(jdk.Home());
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].PerfData = c.file;
        CountingRunner runner;
        HeapTrigger trigger(4242, 98, Comparison::Above, runtime, facts, runner, hostFiles);
        EXPECT_TRUE(trigger.IsTriggered());
        EXPECT_EQ(runner.Requests.size(), 2U);
        ASSERT_FALSE(log.Entries().empty());
        EXPECT_EQ(log.Entries()[0],
                  "DEBU HeapTrigger PID 4242 reads the heap with jstat: " + c.reason);
    }
}

// The superuser measures any runtime from its file; without the file it is held to the same-user
// rule like everyone else, and anyone else is held to it before anything is read.
TEST(HeapTrigger, OnlyTheSuperuserReadsAnotherUsersRuntime) {
    // The last three fields tell apart outcomes that IsTriggered alone would mix up: how often the
    // file was opened, how often jstat ran, and whether the same-user message was logged.
    struct Case {
        std::string name;
        bool superuser;
        std::string user;
        bool hasFile;
        bool fires;
        int opens;
        std::size_t jstatRuns;
        bool sameUserMessage;
    };
    // Root always gets one attempt at the file, whoever owns the runtime. If that fails and the
    // names differ, it is refused before jstat runs. An ordinary user with another name is refused
    // with no open at all, even when the file is there.
    const std::vector<Case> cases = {
        {"root, another user's file", true, "root", true, true, 1, 0, false},
        {"root, another user without a file", true, "root", false, false, 1, 0, true},
        {"root as the runtime's user, no file", true, "svc", false, true, 1, 2, false},
        {"another user, file there", false, "ops", true, false, 0, 0, true},
        {"the runtime's user, file there", false, "svc", true, true, 1, 0, false},
        {"the runtime's user without a file", false, "svc", false, true, 1, 2, false},
    };
    StandInJdk jdk;
    jdk.Prints("-gccapacity", table("NGCMX", "100.0"));
    jdk.Prints("-gc", table("EU", "99.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto runtime = runtimeWithJdk(jdk.Home());
        runtime.Owner = "svc";
        fakes::FakeProcessFacts facts;
        facts.IsSuperuser = c.superuser;
        facts.User = c.user;
        // Indexing creates the process entry, so the runtime counts as running even in the cases
        // that give it no file.
        facts.Processes[4242];
        if (c.hasFile) {
            facts.Processes[4242].PerfData = heapFile(0, 100 * 1024, 0, 0, 99 * 1024, 0);
        }
        CountingRunner runner;
        HeapTrigger trigger(4242, 98, Comparison::Above, runtime, facts, runner, hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        EXPECT_EQ(facts.Calls["OpenPerfData"], c.opens);
        EXPECT_EQ(runner.Requests.size(), c.jstatRuns);
        EXPECT_EQ(log.Has("ERRO Heap trigger requires the same user of varn process to work. Try "
                          "running trevlin with user `svc`"),
                  c.sameUserMessage);
    }
}

// The real thing: a sample runtime holding 80% of its heap under each collector, its
// performance-data file read directly, and JDK 17's jstat beside it.
class HeapOfARealRuntime : public ::testing::TestWithParam<std::string> {};

// Checks two things on a live JVM: that the columns taken from the file equal those jstat prints,
// and that triggers set a little below and above the measured ratio give the right answer. It
// depends on a real JDK and runs once for each collector.
TEST_P(HeapOfARealRuntime, FileFiguresEqualJstatsAndFireAroundTheRatio) {
    test::SampleRuntimeOptions options;
    options.HeapFraction = 0.8;
    options.JavaOptions = {"-Xmx64m", GetParam()};
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    platform::LinuxCommandRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);

    // The runtime is idle, but its own threads still allocate a little now and then: the jstat
    // readings count when the file read before and after them is the same.
    HeapTrigger probe(record.Pid, 0, Comparison::Above, record, facts, runner, hostFiles);
    // Held in an optional so that it can be ended by reset before the second capture is created
    // further down.
    std::optional<test::LogCapture> quiet(std::in_place);  // jstat's "-" placeholders
    util::Result<jvm::JStatTable> before, capacity, gc, after;
    // The two jstat runs sit between two readings of the file. If the readings differ, the heap
    // moved meanwhile and the round is repeated, up to ten times. A file that cannot be read also
    // ends the loop, and the assertions below then report it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        before = jvm::PerfDataSource(facts).Take(record.Pid, HeapColumns);
        capacity = probe.getJStat("-gccapacity");
        gc = probe.getJStat("-gc");
        after = jvm::PerfDataSource(facts).Take(record.Pid, HeapColumns);
        if (!before || !after || *before == *after) {
            break;
        }
    }
    const auto maxRead = probe.getHeapMaxsize();
    const auto usedRead = probe.getHeapUsed();
    ASSERT_TRUE(maxRead && usedRead);
    const double max = *maxRead;
    const double used = *usedRead;
    quiet.reset();
    ASSERT_TRUE(before) << before.error().Message;
    ASSERT_TRUE(capacity && gc && after);
    // Fails when all ten rounds saw the heap move, since comparing with jstat would then prove
    // nothing.
    ASSERT_EQ(*before, *after);
    for (const std::string name : {"NGCMN", "NGCMX", "OGCMN", "OGCMX"}) {
        EXPECT_EQ(before->at(name), capacity->at(name)) << name;
    }
    for (const std::string name : {"EU", "OU"}) {
        EXPECT_EQ(before->at(name), gc->at(name)) << name;
    }

    // -Xmx64m is 65536 KB; a collector may keep a survivor space out of the usable maximum.
    EXPECT_GT(max, 0.6 * 65536);
    EXPECT_LE(max, 65536);
    const double ratio = used / max;
    EXPECT_GT(ratio, 0.70);
    EXPECT_LT(ratio, 0.99);
    RecordProperty("ratio", std::to_string(ratio));

    test::LogCapture log(true);
    // Rounding down gives a whole percentage for the limits. A ratio of 0.834 gives 83, so the
    // cases test 80 and 87: above 80 and below 87 fire, above 87 and below 80 do not.
    const auto percent = static_cast<std::int64_t>(std::floor(ratio * 100));
    struct Case {
        std::string op;
        std::int64_t limit;
        bool fires;
    };
    const std::vector<Case> cases = {
        // A few points of margin: the runtime's own threads may still allocate a little.
        {">", 70, true},           {">", 99, false},         {">", percent - 3, true},
        {">", percent + 4, false}, {"<", percent + 4, true}, {"<", percent - 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("heap" + c.op + std::to_string(c.limit));
        HeapTrigger trigger(record.Pid, c.limit, *ParseComparison(c.op), record, facts, runner,
                            hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
    // Each check read the file and logged jstat's maximum.
    const std::string source = fmt::format(
        "DEBU HeapTrigger PID {} reads the heap from /proc/{}/root/tmp/hsperfdata_{}/{}",
        record.Pid, record.Pid, record.Owner, record.Pid);
    // Stops after "Used " because the use may still shift between checks, while the maximum has to
    // stay the same.
    const std::string figures = fmt::format("DEBU HeapTrigger Max {:f}. Used ", max);
    // Every case builds a new trigger, which names its source once and then logs its figures.
    // Entry 2i is therefore the source line of case i, and entry 2i + 1 its figures.
    ASSERT_EQ(log.Entries().size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(log.Entries()[2 * i], source);
        EXPECT_EQ(log.Entries()[2 * i + 1].rfind(figures, 0), 0U) << log.Entries()[2 * i + 1];
    }
}

INSTANTIATE_TEST_SUITE_P(Collectors, HeapOfARealRuntime,
                         ::testing::Values("-XX:+UseSerialGC", "-XX:+UseParallelGC",
                                           "-XX:+UseG1GC"),
                         [](const auto& param) {
                             // Test names may not contain characters such as "-" or ":". Dropping
                             // the 8 characters of "-XX:+Use" and the final "GC" turns
                             // "-XX:+UseSerialGC", 16 characters long, into the 6 characters of
                             // "Serial".
                             return param.param.substr(8, param.param.size() - 10);
                         });

// Without the file the trigger runs jstat, which cannot see such a runtime either.
TEST(HeapOfARealRuntime, WithoutPerfDataFallsBackToJstat) {
    test::SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", "-XX:-UsePerfData"};
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    CountingRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    test::LogCapture log(true);
    // With "> 0" any use at all would fire, so a false result means that there was no reading.
    HeapTrigger trigger(record.Pid, 0, Comparison::Above, record, facts, runner, hostFiles);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());

    ASSERT_EQ(runner.Requests.size(), 4U);
    EXPECT_EQ(runner.Requests[0].Args,
              (std::vector<std::string>{"jstat", "-gccapacity", std::to_string(record.Pid)}));
    // Ends in the middle of the path, since the owner's name and the system's error text follow
    // and vary between machines.
    const std::string fallback = fmt::format(
        "DEBU HeapTrigger PID {} reads the heap with jstat: opening /proc/{}/root/tmp/hsperfdata_",
        record.Pid, record.Pid);
    int said = 0;
    for (const auto& entry : log.Entries()) {
        said += entry.rfind(fallback, 0) == 0 ? 1 : 0;
        EXPECT_EQ(entry.find("HeapTrigger Max"), std::string::npos) << entry;
    }
    // Both checks turn to jstat, as the four requests show, but the reason is given once.
    EXPECT_EQ(said, 1);
}

// Run as root, the heap trigger measures a runtime of another user from its file.
TEST(HeapOfARealRuntime, RootReadsAnotherUsersRuntime) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a runtime as uid 65534";
    }
    test::SampleRuntimeOptions options;
    options.HeapFraction = 0.5;
    options.RunAsId = 65534;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    CountingRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    // Without this, the test could pass under the same-user rule and say nothing about root's
    // access.
    ASSERT_NE(record.Owner, facts.CurrentUser().value_or(""));
    test::LogCapture log(true);

    // The limits of 20 and 95 lie far from the requested fill of one half, so the result does not
    // depend on how exactly the runtime meets it.
    HeapTrigger above(record.Pid, 20, Comparison::Above, record, facts, runner, hostFiles);
    HeapTrigger notAbove(record.Pid, 95, Comparison::Above, record, facts, runner, hostFiles);
    EXPECT_TRUE(above.IsTriggered());
    EXPECT_FALSE(notAbove.IsTriggered());
    EXPECT_TRUE(runner.Requests.empty());
    EXPECT_TRUE(log.Has(fmt::format(
        "DEBU HeapTrigger PID {} reads the heap from /proc/{}/root/tmp/hsperfdata_{}/{}",
        record.Pid, record.Pid, record.Owner, record.Pid)));
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.find("requires the same user"), std::string::npos) << entry;
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
