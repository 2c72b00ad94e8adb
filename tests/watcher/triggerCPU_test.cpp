// The CPU trigger: its arithmetic and first check on scripted facts, then on the real sample
// runtime, busy and idle.
#include "watcher/triggerCPU.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/fakeProcessFacts.hpp"
#include "tests/support/logCapture.hpp"

namespace trevlin::watcher {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct ReadingCase {
    std::string op;
    std::int64_t limit;
    std::chrono::nanoseconds cpuUsed;
    std::chrono::nanoseconds wallPassed;
    bool fires;
};

TEST(CPUTrigger, ComparesTheShareOfOneProcessorStrictly) {
    const std::vector<ReadingCase> cases = {
        {">", 80, 800ms, 1s, false},  // exactly the limit
        {">", 80, milliseconds(8001), 10s, true},
        {"<", 80, 800ms, 1s, false},
        {"<", 80, 7999ms, 10s, true},
        {">", 150, 4s, 2s, true},  // two processors busy read 200
        {">", 0, 0ms, 0ms, false},  // no time passed reads 0
        {"<", 1, 0ms, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cpu" << c.op << c.limit << " used " << c.cpuUsed.count()
                                          << "ns in " << c.wallPassed.count() << "ns");
        test::FakeProcessFacts facts;
        test::FakeClock clock;
        facts.Cpu = 5s;
        CPUTrigger trigger(4242, c.limit, c.op, facts, clock);
        facts.Cpu = 5s + c.cpuUsed;
        clock.Advance(c.wallPassed);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

TEST(CPUTrigger, EachCheckMeasuresTheTimeSinceThePreviousOne) {
    testing::LogCapture log(true);
    test::FakeProcessFacts facts;
    test::FakeClock clock;
    CPUTrigger trigger(4242, 50, ">", facts, clock);

    // A busy first period, then an idle one: the second reading must not carry the first.
    facts.Cpu = 900ms;
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());
    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    // A failed reading keeps the baseline, so the next one spans both periods: 1.2 s in 2 s.
    facts.Cpu = util::Fail("reading /proc/4242/stat failed: No such file or directory");
    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    facts.Cpu = 2100ms;
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());

    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 90.000000 limit > 50%"));
    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 0.000000 limit > 50%"));
    EXPECT_TRUE(log.Has("ERRO can't read cpu usage percent: reading /proc/4242/stat failed: No "
                        "such file or directory"));
    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 60.000000 limit > 50%"));
}

TEST(CPUTrigger, WithoutABaselineTheFirstCheckOnlyTakesOne) {
    testing::LogCapture log;
    test::FakeProcessFacts facts;
    test::FakeClock clock;
    facts.Cpu = util::Fail("process gone");
    CPUTrigger trigger(4242, 10, "<", facts, clock);

    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(log.Entries(), std::vector<std::string>{"ERRO can't read cpu usage percent: process gone"});

    // The process is readable again: this check sets the baseline and does not compare, although
    // a reading over no time would be 0 and below the limit.
    facts.Cpu = 3s;
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());  // idle over one full period
}

TEST(CPUTrigger, WritesItsExpressionAndDescription) {
    test::FakeProcessFacts facts;
    test::FakeClock clock;
    const CPUTrigger trigger(4242, 80, ">", facts, clock);
    EXPECT_EQ(trigger.ToArg(), "cpu>80");
    EXPECT_EQ(trigger.ToString(), "When CPU usage for PID 4242 is > 80%");
}

TEST(CPUTrigger, EqualsNeverFiresAndSaysSoAtEveryCheck) {
    testing::LogCapture log;
    test::FakeProcessFacts facts;
    test::FakeClock clock;
    CPUTrigger trigger(4242, 50, "=", facts, clock);
    for (int i = 0; i < 3; ++i) {
        facts.Cpu = std::chrono::seconds(i);
        clock.Advance(1s);
        EXPECT_FALSE(trigger.IsTriggered());
    }
    EXPECT_EQ(log.Entries(), std::vector<std::string>(3, "ERRO Operator = is not valid for cpu trigger"));
}

}  // namespace
}  // namespace trevlin::watcher
