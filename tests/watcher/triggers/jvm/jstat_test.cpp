// The jstat table parser, the KiB figures as jstat prints them and the JDK tool runner.
#include "watcher/triggers/jvm/jstat.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/files.hpp"
#include "tests/fakes/scriptedRunner.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/standInJdk.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::watcher::triggers::jvm {
namespace {

namespace fs = std::filesystem;

// This machine's own tree, where jstat is looked for.
const platform::LinuxFiles hostFiles;

using CountingRunner = test::RecordingRunner;
using test::StandInJdk;

// Captured from JDK 17's jstat.
constexpr std::string_view g1Capacity =
    "   NGCMN        NGCMX         NGC          S0C     S1C              EC         OGCMN        "
    "OGCMX         OGC           OC         MCMN       MCMX        MC       CCSMN     CCSMX     "
    "CCSC     YGC    FGC   CGC \n"
    "         0.0     262144.0      16384.0         0.0      1024.0      15360.0          0.0     "
    "262144.0     245760.0     245760.0        0.0  1114112.0     9408.0       0.0 1048576.0    "
    "1216.0      9     0    16\n";
// The CGC and CGCT columns hold dashes here, which are not numbers: they count as 0 and each logs
// an error.
constexpr std::string_view parallelGc =
    "    S0C         S1C         S0U         S1U          EC           EU           OC           "
    "OU          MC         MU       CCSC      CCSU     YGC     YGCT     FGC    FGCT     CGC    "
    "CGCT       GCT   \n"
    "    10752.0     10752.0      5388.4         0.0      65536.0      26890.4     175104.0     "
    "175082.0     9344.0     9127.4    1216.0    1095.8      2     2.921     1     0.983     -  "
    "       -     3.904\n";
// The parser takes the first line for column names and the second for values. This text has 4
// words on the first and 2 on the second, so it fails by the count, after both words of the second
// line were logged as unparsable.
constexpr std::string_view notFound =
    "sun.jvmstat.monitor.MonitorException: 999999 not found\n"
    "\tat jdk.internal.jvmstat/sun.jvmstat.perfdata.monitor.protocol.local.PerfDataBuffer."
    "<init>(PerfDataBuffer.java:85)\n"
    "Caused by: java.lang.IllegalArgumentException: Process not found\n";

// The first two non-blank lines form the table and any further line is ignored. A value that
// cannot be parsed becomes 0 and is logged, while a different number of names and values is an
// error for the whole table. Output without any words gives an empty table and no error.
TEST(JStatTable, ParsesCapturedOutputs) {
    struct Case {
        std::string name;
        std::string_view option;
        std::string_view output;
        // Expected columns (a subset) or, when empty, the error text.
        JStatTable columns;
        // The full number of columns, since the expected columns above may list just some of them.
        std::size_t size;
        std::string error;
        std::vector<std::string> logged;
    };
    // Values are kept in single precision, which shows in three places. 0.1 is printed back as
    // 0.10000000149011612, 1e40 is beyond the range and becomes a logged 0, and 1e-50 is too small
    // and becomes 0 without a log entry. 2e-45 still survives as a denormal number.
    const std::vector<Case> cases = {
        {"g1 capacities",
         "-gccapacity",
         g1Capacity,
         {{"NGCMN", 0}, {"NGCMX", 262144}, {"OGCMN", 0}, {"OGCMX", 262144}, {"CGC", 16}},
         19,
         "",
         {}},
        {"a dash counts as 0",
         "-gc",
         parallelGc,
         {{"EU", 26890.4f}, {"OU", 175082}, {"CGC", 0}, {"CGCT", 0}, {"GCT", 3.904f}},
         19,
         "",
         {"ERRO Can't parse float32 -", "ERRO Can't parse float32 -"}},
        {"empty output", "-gc", "", {}, 0, "", {}},
        {"blank lines", "-gc", "\n  \n", {}, 0, "", {}},
        {"carriage returns and a third line",
         "-gc",
         "EU OU\r\n1.5 +2\r\nignored 7 8 9\r\n",
         {{"EU", 1.5}, {"OU", 2}},
         2,
         "",
         {}},
        {"no line feed at the end",
         "-gc",
         "EU OU\n0.1 3e2",
         {{"EU", 0.1f}, {"OU", 300}},
         2,
         "",
         {}},
        {"too small and too large for single precision",
         "-gc",
         "EU OU S0\n1e-50 1e40 2e-45\n",
         {{"EU", 0}, {"OU", 0}, {"S0", 2e-45f}},
         3,
         "",
         {"ERRO Can't parse float32 1e40"}},
        {"header only", "-gc", "EU OU\n", {}, 0, "can't parse jstat -gc\n2: [EU OU]\n0: []", {}},
        {"fewer values",
         "-gccapacity",
         "NGCMX OGCMX\n1024.5\n",
         {},
         0,
         "can't parse jstat -gccapacity\n2: [NGCMX OGCMX]\n1: [1024.5]",
         {}},
        {"more values",
         "-gc",
         "EU\n1 2 0.1\n",
         {},
         0,
         "can't parse jstat -gc\n1: [EU]\n3: [1 2 0.10000000149011612]",
         {}},
        {"an error instead of a table",
         "-gc",
         notFound,
         {},
         0,
         "can't parse jstat -gc\n4: [sun.jvmstat.monitor.MonitorException: 999999 not found]\n2: "
         "[0 0]",
         {"ERRO Can't parse float32 at",
          "ERRO Can't parse float32 jdk.internal.jvmstat/sun.jvmstat.perfdata.monitor.protocol."
          "local.PerfDataBuffer.<init>(PerfDataBuffer.java:85)"}},
        {"garbage values",
         "-gc",
         "EU OU\n12abc 1e99\n",
         {{"EU", 0}, {"OU", 0}},
         2,
         "",
         {"ERRO Can't parse float32 12abc", "ERRO Can't parse float32 1e99"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the entries of one case out of the next.
        test::LogCapture log;
        const auto table = ParseJStat(c.option, c.output);
        if (!c.error.empty()) {
            ASSERT_FALSE(table.has_value());
            EXPECT_EQ(table.error().Message, c.error);
        } else {
            ASSERT_TRUE(table.has_value()) << table.error().Message;
            EXPECT_EQ(table->size(), c.size);
            for (const auto& [name, value] : c.columns) {
                // Asserted first because at() throws for a missing column, which would hide the
                // column's name.
                ASSERT_EQ(table->count(name), 1U) << name;
                // Exact equality works because the expected constants are rounded to single
                // precision in the same way.
                EXPECT_EQ(table->at(name), value) << name;
            }
        }
        // Compared in successful cases too, as a table can be returned although some of its values
        // were logged as unparsable.
        EXPECT_EQ(log.Entries(), c.logged);
    }
}

// The JDK home is the part that varies between the tests; the pid 4242 reappears in the arguments
// that RunJStat passes.
processlocator::VarnProcess runtimeWithJdk(const std::string& jdkHome) {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = "tester";
    p.JavaSdkHome = jdkHome;
    p.JavaVersion = "17.0.9";
    return p;
}
TEST(ExecuteJavaBinary, ChecksItsInputsAndTheToolFile) {
    StandInJdk jdk;
    jdk.Prints("-gc", "fine\n");
    CountingRunner runner;
    const auto runtime = runtimeWithJdk(jdk.Home());
    const auto noHome = runtimeWithJdk("");
    // The odd ending shows that the path of the tool is normalised, to /nonexistent/jdk/bin/jstat,
    // while the message repeats the home as it was given.
    const auto elsewhere = runtimeWithJdk("/nonexistent/jdk/./");

    auto got = executeJavaBinary(runtime, "", {}, runner, hostFiles);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, "empty binary name");
    got = executeJavaBinary(noHome, "jstat", {}, runner, hostFiles);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, "can't get execute jstat without Java JDK home");
    got = executeJavaBinary(elsewhere, "jstat", {}, runner, hostFiles);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message,
              "can't find /nonexistent/jdk/bin/jstat Java JDK home /nonexistent/jdk/./");
    // The three refusals above happen before anything is run.
    EXPECT_TRUE(runner.Requests.empty());

    got = executeJavaBinary(runtime, "jstat", {"-gc", "1"}, runner, hostFiles);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(*got, "fine\n");

    // When existence cannot be told (here a link loop), the run goes ahead and tells what is
    // wrong.
    test::TempDir loop;
    fs::create_directories(loop.File("bin"));
    // A link to itself makes the lookup fail with an error other than "not found", so the tool is
    // neither known to exist nor known to be missing.
    fs::create_symlink(loop.File("bin/jstat"), loop.File("bin/jstat"));
    test::LogCapture log;
    // The doubt is logged and does not turn into an error of the call.
    got = executeJavaBinary(runtimeWithJdk(loop.Path()), "jstat", {"-gc", "1"}, runner, hostFiles);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    // One request comes from the successful run above and one from this call; a refusal would have
    // left the count at 1.
    EXPECT_EQ(runner.Requests.size(), 2u);
    ASSERT_EQ(log.Entries().size(), 1u);
    // The system's reason follows the path and is left out of the comparison.
    EXPECT_TRUE(log.Entries()[0].starts_with("ERRO Error on " + loop.File("bin/jstat")))
        << log.Entries()[0];
}

// The bytes become a double, are divided by 1024 and printed with one decimal. Dividing by a power
// of two adds no rounding, so 256 bytes are exactly 0.25 and a true tie, which goes to 0.2, while
// 768 bytes are 0.75 and go to 0.8. A negative value that rounds to zero keeps its sign, as -24
// does.
TEST(JStatKiB, PrintsTenthsOfAKiBRoundingTiesToEven) {
    struct Case {
        std::int64_t bytes;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {0, "0.0"},
        {8, "0.0"},
        {24, "0.0"},
        {51, "0.0"},    // 0.0498
        {52, "0.1"},    // 0.0508
        {256, "0.2"},   // 0.25, a tie: to the even tenth
        {768, "0.8"},   // 0.75, a tie: to the even tenth
        {1280, "1.2"},  // 1.25
        {1024 * 2000 + 768, "2000.8"},
        {1024, "1.0"},
        {268435480, "262144.0"},  // G1's young maximum, 24 bytes over 256 MiB
        {268435464, "262144.0"},  // G1's old maximum, 8 bytes over
        {-256, "-0.2"},
        {-24, "-0.0"},
        {INT64_MAX, "9007199254740992.0"},  // 2^63 as a double, over 1024
        {INT64_MIN, "-9007199254740992.0"},
        {(std::int64_t{1} << 53) + 1, "8796093022208.0"},  // rounded to a double first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The text is compared, not a number, since "-0.0" and "0.0" are equal as numbers.
        EXPECT_EQ(JStatKiB(c.bytes), c.printed);
    }
}

/// A stop source that never asks to stop.
class QuietStop final : public platform::StopRequests {
public:
    // Its address is what matters to the test below, which checks that the request carries this
    // very object.
    int TakeStopRequests() override { return 0; }
};

// The runs of the runtime triggers are bounded and listen to the watch's stop, without a grace.
TEST(RunJStat, BoundsTheRunAndEndsItAtOnceOnAStop) {
    // The tool has to exist on disk because the lookup goes through hostFiles, although the
    // outcome of the run is scripted.
    StandInJdk jdk;
    const auto runtime = runtimeWithJdk(jdk.Home());
    QuietStop stop;
    const struct {
        const char* name;
        platform::RunEnding ending;
        int errnum;  // 0: the run's table is read
    } cases[] = {
        {"ended", platform::RunEnding::Ended, 0},
        {"timed out", platform::RunEnding::TimedOut, ETIMEDOUT},
        {"stopped", platform::RunEnding::Stopped, ECANCELED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runner for each case makes Requests[0] the request of that case.
        fakes::ScriptedRunner runner;
        platform::RunOutcome outcome;
        // All three endings carry the same complete table. The errors must therefore come from the
        // ending alone: output of a run that was cut short is not used, even if it would parse.
        outcome.Output = "EU OU\n1.0 2.0\n";
        outcome.Ending = c.ending;
        // Outcomes are keyed by the full path of the tool, while the first argument of the request
        // is just its name.
        runner.Outcomes[jdk.Home() + "/bin/jstat"] = outcome;
        const auto table = RunJStat(runtime, "-gc", runner, hostFiles, &stop);
        ASSERT_EQ(runner.Requests.size(), 1u);
        const platform::RunRequest& request = runner.Requests[0];
        EXPECT_EQ(request.Args, (std::vector<std::string>{"jstat", "-gc", "4242"}));
        EXPECT_EQ(request.TimeLimit, JStatTimeLimit);
        EXPECT_EQ(request.Stop, &stop);
        // With no grace a stop ends the tool at once, so a slow jstat does not hold up the end of
        // the watch.
        EXPECT_EQ(request.StopGrace, std::chrono::milliseconds(0));
        EXPECT_EQ(request.KillDelay, std::chrono::seconds(5));
        if (c.errnum == 0) {
            ASSERT_TRUE(table) << table.error().Message;
            EXPECT_EQ(table->at("OU"), 2.0);
        } else {
            ASSERT_FALSE(table);
            // The error number lets a caller tell a run that took too long from one ended by a
            // stop.
            EXPECT_EQ(table.error().Errno, c.errnum);
        }
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers::jvm
