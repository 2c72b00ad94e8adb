// The metaspace trigger: the figure of made performance-data files, the jstat fallback against a
// stand-in jstat, and the real sample runtime with many classes loaded, against the JDK's jstat.
#include "watcher/triggers/triggerMetaspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/standInJdk.hpp"
#include "util/text.hpp"
#include "watcher/triggers/jvm/perfDataSource.hpp"

namespace trevlin::watcher::triggers {
namespace {

const platform::LinuxFiles hostFiles;

// The counter is in bytes; the trigger turns it into MiB.
std::string metaspaceFile(std::int64_t used) {
    return test::PerfDataBuilder().Counter("sun.gc.metaspace.used", used).Build();
}

processlocator::VarnProcess runtimeRecord(const std::string& jdkHome = "/nonexistent/jdk") {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = "tester";
    p.JavaSdkHome = jdkHome;
    return p;
}

// Exactly 256 MiB doesn't fire for ">", while 1024 bytes more, 1/1024 MiB or 0.000977, does. A
// counter of 0 is a valid figure and not an error: it is compared, and 0 < 0 is false.
TEST(MetaspaceTrigger, ComparesMiBOfTheFileStrictly) {
    struct Case {
        std::string op;
        std::int64_t limit;
        std::int64_t used;
        bool fires;
        std::string logged;
    };
    // Signed, unlike the constant of the memory test, because the counters of the file are signed.
    constexpr std::int64_t mib = 1048576;
    const std::vector<Case> cases = {
        {">", 256, 256 * mib, false,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 256.000000 MiB limit > 256 MiB"},
        {">", 256, 256 * mib + 1024, true,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 256.000977 MiB limit > 256 MiB"},
        {"<", 1, mib / 2, true,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 0.500000 MiB limit < 1 MiB"},
        {"<", 0, 0, false, "DEBU MetaspaceTrigger PID 4242 : metaspace 0.000000 MiB limit < 0 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].PerfData = metaspaceFile(c.used);
        test::RecordingRunner runner;
        const auto record = runtimeRecord();
        MetaspaceTrigger trigger(c.limit, *ParseComparison(c.op), record, facts, runner, hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        // The file gave the figure, so no jstat may have been started.
        EXPECT_TRUE(runner.Requests.empty());
        // Order matters here: the trigger first says where it reads from, and then logs the
        // comparison.
        EXPECT_EQ(log.Entries(),
                  (std::vector<std::string>{"DEBU MetaspaceTrigger PID 4242 reads the metaspace "
                                            "in use from /fake/4242/hsperfdata/4242",
                                            c.logged}));
    }
    // Both descriptions come from the limit, the operator and the pid alone. No check has run and
    // the fake holds no file for the process.
    const auto record = runtimeRecord();
    fakes::FakeProcessFacts facts;
    test::RecordingRunner runner;
    MetaspaceTrigger trigger(256, Comparison::Below, record, facts, runner, hostFiles);
    EXPECT_EQ(trigger.ToArg(), "metaspace<256");
    EXPECT_EQ(trigger.ToString(), "When metaspace for PID 4242 is < 256 MiB");
}

// Without the counter (or the file) jstat -gc's MU column, in KiB, gives the figure; a table
// without it, or a file with a nonsense figure, is no figure.
TEST(MetaspaceTrigger, FallsBackToJstatsMU) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string jstat;
        std::optional<bool> fires;  // nothing: no figure
        std::string logged;
    };
    // MU is the tenth column, with 9787.8 below it. MC beside it, the capacity, is 18432.0 and
    // would give 18 MiB if the two were mixed up.
    const std::string gc =
        "    S0C    S1C    S0U    S1U      EC       EU        OC         OU       MC     MU    "
        "CCSC   CCSU   YGC     YGCT    FGC    FGCT    CGC    CGCT     GCT\n"
        "    0.0   0.0    0.0    0.0   6144.0     0.0   14336.0     4046.4  18432.0 9787.8 "
        "6080.0 1537.3      0    0.000     1    0.226     0    0.000    0.226\n";
    const std::vector<Case> cases = {
        {"no file", std::nullopt, gc, true,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 9.558398 MiB limit > 9 MiB"},
        {"a file without the counter",
         test::PerfDataBuilder().Counter("sun.gc.metaspace.capacity", 5).Build(), gc, true,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 9.558398 MiB limit > 9 MiB"},
        {"a negative counter", metaspaceFile(-1), gc, true,
         "DEBU MetaspaceTrigger PID 4242 : metaspace 9.558398 MiB limit > 9 MiB"},
        {"no MU column", std::nullopt, "EU OU\n1.0 2.0\n", std::nullopt,
         "ERRO can't read the metaspace in use of PID 4242: jstat -gc printed no column MU"},
    };
    test::StandInJdk jdk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jdk.Prints("-gc", c.jstat);
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].PerfData = c.file;
        test::RecordingRunner runner;
        const auto record = runtimeRecord(jdk.Home());
        MetaspaceTrigger trigger(9, Comparison::Above, record, facts, runner, hostFiles);
        // Having no figure counts as not firing; the error line checked below tells it apart from
        // a comparison that was false.
        EXPECT_EQ(trigger.IsTriggered(), c.fires.value_or(false));
        // Stops the test here if jstat didn't run exactly once, since the next line indexes the
        // first request.
        ASSERT_EQ(runner.Requests.size(), 1U);
        EXPECT_EQ(runner.Requests[0].Args, (std::vector<std::string>{"jstat", "-gc", "4242"}));
        ASSERT_EQ(log.Entries().size(), 2U) << util::FormatList(log.Entries());
        // Only the beginning is compared, because the reason that follows differs between a
        // missing file, a missing counter and a nonsense figure.
        EXPECT_TRUE(log.Entries()[0].starts_with(
            "DEBU MetaspaceTrigger PID 4242 reads the metaspace in use with jstat: "))
            << log.Entries()[0];
        EXPECT_EQ(log.Entries()[1], c.logged);
    }
}

TEST(MetaspaceTrigger, RefusalsReadNothing) {
    struct Case {
        std::string name;
        Comparison op;
        std::string owner;
        bool superuser;
        // Attempts to open the file over both checks: none where the refusal comes first, and 2
        // for the superuser, one per check, so a missing file isn't remembered.
        int opens;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"equals", Comparison::Equal, "tester", false, 0,
         "ERRO Operator = is not valid for metaspace trigger"},
        {"another user", Comparison::Above, "svc", false, 0,
         "ERRO Metaspace trigger requires the same user of varn process to work. Try running "
         "trevlin with user `svc`"},
        // The superuser reads the file of any user's runtime, but runs no jstat for it.
        {"root without a file", Comparison::Above, "svc", true, 2,
         "ERRO Metaspace trigger requires the same user of varn process to work. Try running "
         "trevlin with user `svc`"},
    };
    test::StandInJdk jdk;
    jdk.Prints("-gc", "MU\n1.0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Threads = 1;  // running, without a file
        facts.IsSuperuser = c.superuser;
        test::RecordingRunner runner;
        auto record = runtimeRecord(jdk.Home());
        record.Owner = c.owner;
        MetaspaceTrigger trigger(0, c.op, record, facts, runner, hostFiles);
        EXPECT_FALSE(trigger.IsTriggered());
        // The second check shows that a refusal isn't a one-time event: it is made and logged
        // again, hence the two equal entries expected below.
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_EQ(facts.Calls["OpenPerfData"], c.opens);
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(log.Entries(), std::vector<std::string>(2, c.logged));
    }
}

// 3000 classes of their own take about 10 MiB of metaspace, which the collection before
// readiness has put into the counters.
TEST(MetaspaceOfARealRuntime, EqualsJstatsMUAndFiresAroundIt) {
    test::SampleRuntimeOptions options;
    options.Classes = 3000;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    platform::LinuxCommandRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);

    util::Result<double> before, after;
    std::optional<jvm::JStatTable> table;
    // jstat runs between two reads of the file. Only when both reads agree is its output known to
    // describe the same state; otherwise the round is repeated, at most 10 times. A failed read
    // leaves the loop so that the assertions below report it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        before = jvm::PerfDataSource(facts).Take(record.Pid, MetaspaceMiB);
        const auto out = runner.Run(
            {record.JavaSdkHome + "/bin/jstat", {"jstat", "-gc", std::to_string(record.Pid)}});
        after = jvm::PerfDataSource(facts).Take(record.Pid, MetaspaceMiB);
        test::LogCapture quiet;  // "-" in the columns of collectors it lacks
        auto parsed = jvm::ParseJStat("-gc", out.Output);
        ASSERT_TRUE(parsed) << parsed.error().Message;
        table = *parsed;
        if (!before || !after || *before == *after) {
            break;
        }
    }
    ASSERT_TRUE(before) << before.error().Message;
    ASSERT_TRUE(after) << after.error().Message;
    // Fails when no attempt found a quiet moment, since comparing with jstat would then mean
    // nothing.
    ASSERT_EQ(*before, *after);
    ASSERT_EQ(table->count("MU"), 1U);
    // jstat prints KiB with one decimal, read back at single precision.
    EXPECT_NEAR(*before, table->at("MU") / 1024, 0.06 / 1024 + 1e-6);
    // The two cases with a limit of 5 below rely on this.
    EXPECT_GT(*before, 5);
    RecordProperty("metaspace_mib", std::to_string(*before));

    // Rounded down, so that mib - 1 is below the figure for certain: 10.4 gives 10 and a limit of
    // 9. The 50 MiB added on the other side leave room for growth between the checks.
    const auto mib = static_cast<std::int64_t>(std::floor(*before));
    struct Case {
        std::string op;
        std::int64_t limit;
        bool fires;
    };
    const std::vector<Case> cases = {
        {">", 5, true},        {">", mib - 1, true}, {">", mib + 50, false},
        {"<", mib + 50, true}, {"<", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("metaspace" + c.op + std::to_string(c.limit));
        MetaspaceTrigger trigger(c.limit, *ParseComparison(c.op), record, facts, runner, hostFiles);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

TEST(MetaspaceOfARealRuntime, WithoutPerfDataFallsBackToJstat) {
    test::SampleRuntimeOptions options;
    // The assignment replaces the default options, so the heap size has to be given here too.
    // Without UsePerfData the JVM writes no performance-data file, and jstat, which reads the same
    // data, has nothing to show either.
    options.JavaOptions = {"-Xmx64m", "-XX:-UsePerfData"};
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    // Records the requests and still runs them, so the real jstat is started here and its failure
    // reaches the trigger.
    test::RecordingRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    test::LogCapture log(true);
    MetaspaceTrigger trigger(0, Comparison::Below, record, facts, runner, hostFiles);
    // Metaspace can't be below 0, so this result says little alone. The recorded request and the
    // error entry show that the fallback was tried and gave no figure.
    EXPECT_FALSE(trigger.IsTriggered());
    ASSERT_EQ(runner.Requests.size(), 1U);
    EXPECT_EQ(runner.Requests[0].Args,
              (std::vector<std::string>{"jstat", "-gc", std::to_string(record.Pid)}));
    bool unreadable = false;
    // Searches all entries, and by prefix only, because the trigger also logs its switch to jstat
    // and the rest of the message depends on the JDK.
    for (const auto& entry : log.Entries()) {
        unreadable =
            unreadable || entry.starts_with(fmt::format(
                              "ERRO can't read the metaspace in use of PID {}: ", record.Pid));
    }
    EXPECT_TRUE(unreadable) << util::FormatList(log.Entries());
}

}  // namespace
}  // namespace trevlin::watcher::triggers
