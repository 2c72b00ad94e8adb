// The GC trigger: the collector seconds of made performance-data files, the share of two readings
// against a set clock, the jstat fallback against a stand-in jstat, and the real sample runtime
// (its file against the JDK's jstat, under GC pressure and idle, and without a file).
#include "watcher/triggers/triggerGC.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/processFacts.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/standInJdk.hpp"
#include "util/text.hpp"
#include "watcher/triggers/jvm/perfDataSource.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;

const platform::LinuxFiles hostFiles;

std::string gcFile(std::vector<std::int64_t> ticks, std::int64_t frequency = 1000000000) {
    test::PerfDataBuilder b;
    b.Counter("sun.os.hrt.frequency", frequency, 6);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        b.Counter(fmt::format("sun.gc.collector.{}.time", i), ticks[i], 3);
    }
    return b.Build();
}

util::Result<double> secondsOf(const std::string& file) {
    const auto data = jvm::ParsePerfData(file);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return CollectorSeconds(*data);
}

TEST(CollectorSeconds, SumsEveryCollectorOverTheFrequency) {
    struct Case {
        std::string name;
        std::string file;
        double seconds;  // when error is empty
        std::string error;
    };
    test::PerfDataBuilder gap;
    gap.Counter("sun.os.hrt.frequency", 1000, 6)
        .Counter("sun.gc.collector.0.time", 500, 3)
        .Counter("sun.gc.collector.2.time", 9000, 3);
    const std::vector<Case> cases = {
        {"one collector", gcFile({2500000000}), 2.5, ""},
        {"young, old and concurrent", gcFile({543000000, 6435000000, 22000000}), 7.0, ""},
        {"ticks of another clock", gcFile({3000, 1500}, 1000), 4.5, ""},
        {"nothing collected yet", gcFile({0, 0}), 0, ""},
        // Numbered from 0 without gaps: a collector after a gap is not one of the runtime's.
        {"a gap ends the list", gap.Build(), 0.5, ""},
        {"no collector", gcFile({}), 0, "no counter sun.gc.collector.0.time"},
        {"no frequency", test::PerfDataBuilder().Counter("sun.gc.collector.0.time", 5).Build(), 0,
         "no counter sun.os.hrt.frequency"},
        {"frequency 0", gcFile({5}, 0), 0, "counter sun.os.hrt.frequency is 0"},
        {"negative time", gcFile({5, -1}), 0, "counter sun.gc.collector.1.time is negative (-1)"},
        {"sum overflows", gcFile({INT64_MAX, 1}), 0,
         "counter sun.gc.collector.1.time overflows the sum of the collectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seconds = secondsOf(c.file);
        if (c.error.empty()) {
            ASSERT_TRUE(seconds) << seconds.error().Message;
            EXPECT_DOUBLE_EQ(*seconds, c.seconds);
        } else {
            ASSERT_FALSE(seconds);
            EXPECT_EQ(seconds.error().Message, c.error);
        }
    }
}

TEST(PausePercent, IsTheRiseOverTheWallTime) {
    struct Case {
        double before, after, wall, percent;
    };
    const Case cases[] = {
        {1.0, 1.5, 10.0, 5.0}, {0, 30, 30, 100}, {2, 2, 5, 0}, {2, 1, 5, 0},  // never negative
        {0, 1, 0, 0},                                                         // no time passed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {} in {}", c.before, c.after, c.wall));
        EXPECT_DOUBLE_EQ(PausePercent(c.before, c.after, c.wall), c.percent);
    }
}

processlocator::VarnProcess runtimeRecord(const std::string& jdkHome = "/nonexistent/jdk") {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = "tester";
    p.JavaSdkHome = jdkHome;
    return p;
}

// Two readings of made files 10 seconds apart: the share is the rise over those 10 seconds.
TEST(GCTrigger, ComparesTheShareOfTwoReadingsStrictly) {
    struct Case {
        std::string op;
        std::int64_t limit;
        std::int64_t riseMillis;  // over 10 s
        bool fires;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {">", 20, 2000, false,
         "DEBU GCTrigger PID 4242 : gc 20.000000% (2.000000 s of 10.000000 s) limit > 20%"},
        {">", 20, 2001, true,
         "DEBU GCTrigger PID 4242 : gc 20.010000% (2.001000 s of 10.000000 s) limit > 20%"},
        {"<", 1, 0, true,
         "DEBU GCTrigger PID 4242 : gc 0.000000% (0.000000 s of 10.000000 s) limit < 1%"},
        {"<", 1, 100, false,
         "DEBU GCTrigger PID 4242 : gc 1.000000% (0.100000 s of 10.000000 s) limit < 1%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + std::to_string(c.limit) + " rise " + std::to_string(c.riseMillis));
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        fakes::FakeClock clock;
        test::RecordingRunner runner;
        const auto record = runtimeRecord();
        facts.Processes[4242].PerfData = gcFile({1000, 500}, 1000);
        GCTrigger trigger(c.limit, *ParseComparison(c.op), record, facts, runner, hostFiles, clock);
        EXPECT_FALSE(trigger.IsTriggered());  // the baseline only, whatever the figure
        clock.Advance(10s);
        facts.Processes[4242].PerfData = gcFile({1000 + c.riseMillis, 500}, 1000);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(log.Entries(),
                  (std::vector<std::string>{
                      "DEBU GCTrigger PID 4242 reads the collector time from "
                      "/fake/4242/hsperfdata/4242",
                      "DEBU GCTrigger PID 4242 : collector time 1.500000 s, baseline of the next "
                      "check",
                      c.logged}));
        EXPECT_EQ(trigger.ToArg(), "gc" + c.op + std::to_string(c.limit));
    }
}

// A failed reading, a change of source and a counter that went back each start a new baseline:
// no share is computed across them.
TEST(GCTrigger, StartsOverAfterAGapOrAChangeOfSource) {
    test::StandInJdk jdk;
    jdk.Prints("-gcutil",
               "  S0     S1     E      O      M     CCS    YGC     YGCT     FGC    "
               "FGCT     CGC    CGCT       GCT\n"
               "  0.00   0.00   1.88  35.45  73.59  26.29      4     0.543   134     "
               "6.435     0     0.000     6.978\n");
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    facts.Processes[4242].PerfData = gcFile({1000}, 1000);
    fakes::FakeClock clock;
    test::RecordingRunner runner;
    const auto record = runtimeRecord(jdk.Home());
    GCTrigger trigger(0, Comparison::Above, record, facts, runner, hostFiles, clock);

    EXPECT_FALSE(trigger.IsTriggered());  // baseline 1 s from the file
    clock.Advance(10s);
    facts.Processes[4242].PerfData = gcFile({6000}, 1000);
    EXPECT_TRUE(trigger.IsTriggered());  // 50%
    // The file goes away: jstat answers, which only takes a new baseline.
    facts.Processes[4242].PerfData.reset();
    clock.Advance(10s);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(runner.Requests.size(), 1U);
    clock.Advance(10s);
    EXPECT_FALSE(trigger.IsTriggered());  // jstat's figure did not move: 0%
    // jstat fails: no figure, and the next good reading is a baseline again.
    jdk.Prints("-gcutil", "");
    EXPECT_FALSE(trigger.IsTriggered());
    jdk.Prints("-gcutil", "GCT\n7.978\n");
    clock.Advance(10s);
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Advance(10s);
    jdk.Prints("-gcutil", "GCT\n1.000\n");
    EXPECT_FALSE(trigger.IsTriggered());  // went back

    const auto& e = log.Entries();
    const std::vector<std::string> expected = {
        "DEBU GCTrigger PID 4242 reads the collector time from /fake/4242/hsperfdata/4242",
        "DEBU GCTrigger PID 4242 : collector time 1.000000 s, baseline of the next check",
        "DEBU GCTrigger PID 4242 : gc 50.000000% (5.000000 s of 10.000000 s) limit > 0%",
        "DEBU GCTrigger PID 4242 reads the collector time with jstat: ReadPerfData: not readable "
        "for process 4242",
        "DEBU GCTrigger PID 4242 : collector time 6.978000 s, baseline of the next check",
        "DEBU GCTrigger PID 4242 : gc 0.000000% (0.000000 s of 10.000000 s) limit > 0%",
        "ERRO can't read the collector time of PID 4242: jstat -gcutil printed no column GCT",
        "DEBU GCTrigger PID 4242 : collector time 7.978000 s, baseline of the next check",
        "ERRO GCTrigger PID 4242 : the collector time went back from 7.978000 s to 1.000000 s",
    };
    EXPECT_EQ(e, expected);
    ASSERT_FALSE(runner.Requests.empty());
    EXPECT_EQ(runner.Requests[0].Args, (std::vector<std::string>{"jstat", "-gcutil", "4242"}));
}

TEST(GCTrigger, RefusalsReadNothing) {
    struct Case {
        std::string name;
        Comparison op;
        std::string owner;
        bool superuser;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"equals", Comparison::Equal, "tester", false,
         "ERRO Operator = is not valid for gc trigger"},
        {"another user", Comparison::Above, "svc", false,
         "ERRO GC trigger requires the same user of varn process to work. Try running trevlin "
         "with user `svc`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].PerfData = gcFile({1000}, 1000);
        facts.IsSuperuser = c.superuser;
        fakes::FakeClock clock;
        test::RecordingRunner runner;
        auto record = runtimeRecord();
        record.Owner = c.owner;
        GCTrigger trigger(10, c.op, record, facts, runner, hostFiles, clock);
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_EQ(facts.Calls["OpenPerfData"], 0);
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(log.Entries(), std::vector<std::string>(2, c.logged));
    }
}

// The real runtime and the JDK's own jstat.

TEST(GCOfARealRuntime, CollectorSecondsEqualJstatsGCT) {
    test::SampleRuntimeOptions options;
    // A few collections first, so that the figure is no plain 0.
    options.Classes = 500;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    platform::LinuxCommandRunner runner;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    const std::string jstat = record.JavaSdkHome + "/bin/jstat";

    // Idle, but the runtime may still collect now and then: the jstat reading counts when the
    // file read before and after it agree.
    util::Result<double> before, after;
    std::optional<jvm::JStatTable> table;
    for (int attempt = 0; attempt < 10; ++attempt) {
        before = jvm::PerfDataSource(facts).Take(record.Pid, CollectorSeconds);
        const auto out = runner.Run({jstat, {"jstat", "-gcutil", std::to_string(record.Pid)}});
        after = jvm::PerfDataSource(facts).Take(record.Pid, CollectorSeconds);
        test::LogCapture quiet;  // "-" in the columns of collectors it lacks
        auto parsed = jvm::ParseJStat("-gcutil", out.Output);
        ASSERT_TRUE(parsed) << parsed.error().Message;
        table = *parsed;
        if (!before || !after || *before == *after) {
            break;
        }
    }
    ASSERT_TRUE(before) << before.error().Message;
    ASSERT_TRUE(after) << after.error().Message;
    ASSERT_EQ(*before, *after);
    ASSERT_EQ(table->count("GCT"), 1U);
    // jstat prints three decimals.
    EXPECT_EQ(fmt::format("{:.3f}", *before), fmt::format("{:.3f}", table->at("GCT")));
    EXPECT_GT(*before, 0);
    RecordProperty("gct", std::to_string(*before));
}

// A watch that checks gc>20 a few times: under GC pressure it fires on every check after the
// baseline; an idle runtime stays quiet. The checks are a real second apart.
TEST(GCOfARealRuntime, FiresUnderGCPressureAndStaysQuietIdle) {
    struct Case {
        std::string name;
        int pressure;
        bool fires;
    };
    const Case cases[] = {{"pressure", 1, true}, {"idle", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SampleRuntimeOptions options;
        options.GcPressure = c.pressure;
        options.HeapFraction = 0.3;
        auto runtime = test::SampleRuntime::Start(options);
        ASSERT_TRUE(runtime) << runtime.error().Message;
        platform::LinuxProcessFacts facts;
        platform::LinuxCommandRunner runner;
        platform::SystemClock clock;
        const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
        test::LogCapture log(true);
        GCTrigger trigger(20, Comparison::Above, record, facts, runner, hostFiles, clock);
        EXPECT_FALSE(trigger.IsTriggered());
        int fired = 0;
        constexpr int checks = 3;
        for (int i = 0; i < checks; ++i) {
            // The interval between checks, as a watch's period would be; not a wait for a state.
            std::this_thread::sleep_for(1s);
            fired += trigger.IsTriggered() ? 1 : 0;
        }
        EXPECT_EQ(fired, c.fires ? checks : 0) << util::FormatList(log.Entries());
    }
}

// Without a file the trigger runs jstat, which cannot see such a runtime either: no figure, said
// at error level, and no firing.
TEST(GCOfARealRuntime, WithoutPerfDataFallsBackToJstat) {
    test::SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", "-XX:-UsePerfData"};
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    test::RecordingRunner runner;
    platform::SystemClock clock;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    test::LogCapture log(true);
    GCTrigger trigger(0, Comparison::Below, record, facts, runner, hostFiles, clock);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());
    ASSERT_EQ(runner.Requests.size(), 2U);
    EXPECT_EQ(runner.Requests[0].Args,
              (std::vector<std::string>{"jstat", "-gcutil", std::to_string(record.Pid)}));
    const std::string fallback = fmt::format(
        "DEBU GCTrigger PID {} reads the collector time with jstat: opening /proc/{}/root/tmp/"
        "hsperfdata_",
        record.Pid, record.Pid);
    int said = 0;
    int unreadable = 0;
    for (const auto& entry : log.Entries()) {
        said += entry.starts_with(fallback) ? 1 : 0;
        unreadable +=
            entry.starts_with(fmt::format(
                "ERRO can't read the collector time of PID {}: can't parse jstat", record.Pid))
                ? 1
                : 0;
    }
    EXPECT_EQ(said, 1) << util::FormatList(log.Entries());
    EXPECT_EQ(unreadable, 2) << util::FormatList(log.Entries());
}

}  // namespace
}  // namespace trevlin::watcher::triggers
