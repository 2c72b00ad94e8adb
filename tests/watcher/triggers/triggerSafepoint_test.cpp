// The safepoint trigger: the share of two readings of made performance-data files against a set
// clock, the refusals of its expressions, a runtime without a file, and the real sample runtime's
// file.
#include "watcher/triggers/triggerSafepoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/files.hpp"
#include "platform/linux/processFacts.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/standInJdk.hpp"
#include "watcher/triggers/jvm/perfDataSource.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;

const platform::LinuxFiles hostFiles;

// With the default frequency of 1000 ticks per second the ticks are milliseconds, which is how the
// tests below count.
std::string safepointFile(std::int64_t ticks, std::int64_t frequency = 1000) {
    test::PerfDataBuilder b;
    b.Counter("sun.os.hrt.frequency", frequency, 6);
    b.Counter("sun.rt.safepointTime", ticks, 3);
    return b.Build();
}

processlocator::VarnProcess runtimeRecord() {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.Owner = "tester";
    p.JavaSdkHome = "/nonexistent/jdk";
    return p;
}

TEST(SafepointSeconds, ReadsTheTicksOverTheFrequency) {
    // Uses EXPECT because an ASSERT returns without a value, which a lambda that returns a result
    // can't do.
    const auto seconds = [](const std::string& file) {
        const auto data = jvm::ParsePerfData(file);
        EXPECT_TRUE(data) << data.error().Message;
        return SafepointSeconds(*data);
    };
    // 2500 ticks at 1000 per second are 2.5 s, a value that a double holds exactly, so plain
    // equality is fine.
    EXPECT_EQ(*seconds(safepointFile(2500, 1000)), 2.5);
    // A frequency of 0 would be a division by zero; it has to come back as an error that names the
    // counter.
    EXPECT_EQ(seconds(safepointFile(2500, 0)).error().Message, "counter sun.os.hrt.frequency is 0");
    EXPECT_EQ(seconds(safepointFile(-1, 1000)).error().Message,
              "counter sun.rt.safepointTime is negative (-1)");
    test::PerfDataBuilder noTime;
    noTime.Counter("sun.os.hrt.frequency", 1000, 6);
    EXPECT_EQ(seconds(noTime.Build()).error().Message, "no counter sun.rt.safepointTime");
}

// The first check takes the baseline; the second compares the share of the 10 s between them.
TEST(SafepointTrigger, ComparesTheShareOfTheTimeBetweenChecksStrictly) {
    struct Case {
        std::string op;
        std::int64_t limit;
        // How far the safepoint time grows between the two checks.
        std::int64_t riseMillis;
        bool fires;
        std::string value;
    };
    const std::vector<Case> cases = {
        {">", 20, 2000, false, "20.0%"},
        {">", 20, 2001, true, "20.0%"},
        {"<", 1, 0, true, "0.0%"},
        {"<", 1, 100, false, "1.0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + std::to_string(c.limit) + " rise " + std::to_string(c.riseMillis));
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        fakes::FakeClock clock;
        test::RecordingRunner runner;
        const auto record = runtimeRecord();
        // Starts at 1500 rather than 0, so that a trigger comparing the total instead of the rise
        // would give other shares.
        facts.Processes[4242].PerfData = safepointFile(1500);
        SafepointTrigger trigger(c.limit, *ParseComparison(c.op), record, facts, runner, hostFiles,
                                 clock);
        // A single total has no interval to be a share of, so the first check neither fires nor
        // leaves a reading.
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_FALSE(trigger.LastReading());
        // Time and counter both move on before the next check: the share is the rise divided by
        // the time the clock has passed.
        clock.Advance(10s);
        facts.Processes[4242].PerfData = safepointFile(1500 + c.riseMillis);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        ASSERT_TRUE(trigger.LastReading());
        EXPECT_EQ(trigger.LastReading()->Value, c.value);
        EXPECT_EQ(trigger.LastReading()->Limit, c.op + " " + std::to_string(c.limit) + "%");
        EXPECT_TRUE(runner.Requests.empty());
        EXPECT_EQ(trigger.ToArg(), "safepoint" + c.op + std::to_string(c.limit));
        EXPECT_EQ(trigger.ToString(), "When safepoint time for PID 4242 is " + c.op + " " +
                                          std::to_string(c.limit) + "%");
    }
}

// No file: no jstat is run, the absence is said once, and no share spans the gap.
TEST(SafepointTrigger, WithoutTheFileSaysSoOnceAndStartsOverWhenItIsBack) {
    test::LogCapture log;
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    // A JDK home is in place, so that the empty request list at the end shows a decision not to
    // run jstat and not a failure to find one.
    test::StandInJdk jdk;
    test::RecordingRunner runner;
    auto record = runtimeRecord();
    record.JavaSdkHome = jdk.Home();
    SafepointTrigger trigger(0, Comparison::Above, record, facts, runner, hostFiles, clock);
    facts.Processes[4242].PerfData = safepointFile(1000);
    EXPECT_FALSE(trigger.IsTriggered());  // baseline
    facts.Processes[4242].PerfData.reset();
    clock.Advance(10s);
    EXPECT_FALSE(trigger.IsTriggered());
    // A second check without the file: still no share, and no second message either.
    EXPECT_FALSE(trigger.IsTriggered());
    // The counter has risen by 8000 ms since the old baseline. Had that been kept, this check
    // would fire.
    facts.Processes[4242].PerfData = safepointFile(9000);
    clock.Advance(10s);
    EXPECT_FALSE(trigger.IsTriggered());  // a new baseline, not 8 s over the gap
    clock.Advance(10s);
    facts.Processes[4242].PerfData = safepointFile(10000);
    // 10000 - 9000 = 1000 ms over 10 s, measured from the new baseline.
    EXPECT_TRUE(trigger.IsTriggered());  // 10%
    EXPECT_TRUE(runner.Requests.empty());
    // One entry for the two checks without a file. The return of the file adds none.
    ASSERT_EQ(log.Entries().size(), 1u) << ::testing::PrintToString(log.Entries());
    EXPECT_TRUE(
        log.Entries()[0].starts_with("ERRO SafepointTrigger PID 4242 has no safepoint "
                                     "figures: "))
        << log.Entries()[0];
    EXPECT_TRUE(log.Entries()[0].ends_with("; only the performance-data file holds it"))
        << log.Entries()[0];
}

// The bounds are checked while parsing: 100 is still taken, 101 and -1 are refused. The keyword is
// matched without regard to case.
TEST(SafepointTrigger, ExpressionsCompareAPercentageOfAtMost100) {
    const struct {
        std::string expression;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"safepoint>5", ""},
        {"SAFEPOINT<100", ""},
        {"safepoint>101", "a safepoint percentage is at most 100, not 101"},
        {"safepoint<-1", "a safepoint percentage is at least 0, not -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto spec = ParseTrigger(c.expression);
        if (c.refusal.empty()) {
            EXPECT_TRUE(spec) << spec.error().Message;
        } else {
            ASSERT_FALSE(spec);
            // The reason is only a part of the message, so it is searched for and not compared as
            // a whole.
            EXPECT_NE(spec.error().Message.find(c.refusal), std::string::npos)
                << spec.error().Message;
        }
    }
    // "=" parses, and the watch refuses it before it starts, as for every comparing kind.
    const auto equal = ParseTrigger("safepoint=5");
    ASSERT_TRUE(equal);
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    test::RecordingRunner runner;
    platform::LinuxFiles files;
    // Holds the fakes and the real file access that the check may use; the order of the values has
    // to follow the order of the struct's members.
    TriggerFacilities facilities{facts, runner, clock, files};
    const auto record = runtimeRecord();
    // The refusal comes from the operator alone: the fake facts hold no process and none is needed
    // to get this message.
    const auto works = CheckTriggerCanWork(*equal, {.Process = record, .Facilities = facilities});
    ASSERT_FALSE(works);
    EXPECT_NE(works.error().Message.find("a safepoint trigger fires only above (>) or below (<)"),
              std::string::npos)
        << works.error().Message;
}

// The real runtime's file holds the counters; two checks a second apart give a share of at most
// 100% (here below 100%, so "<100" fires once a baseline is taken).
TEST(SafepointOfARealRuntime, ReadsTheRuntimesOwnFile) {
    auto runtime = test::SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    test::RecordingRunner runner;
    // The real clock, since the trigger has to see the second that the thread sleeps.
    platform::SystemClock clock;
    const auto record = test::SampleRuntimeRecord(runtime->Pid(), facts);
    // Read once without the trigger, so that a missing counter fails here with its own message and
    // not later as a trigger that stays silent.
    const auto seconds = jvm::PerfDataSource(facts).Take(record.Pid, SafepointSeconds);
    ASSERT_TRUE(seconds) << seconds.error().Message;
    EXPECT_GE(*seconds, 0);
    test::LogCapture log(true);
    SafepointTrigger trigger(100, Comparison::Below, record, facts, runner, hostFiles, clock);
    // Takes the baseline and so can't fire, although any share is expected to be below 100.
    EXPECT_FALSE(trigger.IsTriggered());
    // The interval between checks, as a watch's period would be; not a wait for a state.
    std::this_thread::sleep_for(1s);
    // A true result needs both a second reading and a share below 100%. On failure the log tells
    // which of them was lacking.
    EXPECT_TRUE(trigger.IsTriggered()) << ::testing::PrintToString(log.Entries());
    EXPECT_TRUE(runner.Requests.empty());
}

}  // namespace
}  // namespace trevlin::watcher::triggers
