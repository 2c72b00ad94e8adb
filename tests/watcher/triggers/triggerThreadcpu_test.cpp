// The busiest-thread trigger on scripted facts: its comparison, value line and first check. The
// real sample runtime with a spinning thread is watched in tests/e2e/watchThreads_test.cpp.
#include "watcher/triggers/triggerThreadcpu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;
using platform::ThreadTime;

// Scripts two readings of the threads' CPU times one second apart and checks what the trigger
// makes of the difference. The share is that of the single busiest thread, not of the process: 998
// ms used in 1 s is 99.8%, whatever the other thread adds. Both operators are strict, so 50.0%
// doesn't fire for >50.
TEST(ThreadcpuTrigger, ComparesTheBusiestThreadStrictly) {
    const struct {
        std::string op;
        std::int64_t limit;
        std::chrono::nanoseconds busiestUsed;  // in one second; the other thread uses 100 ms
        bool fires;
        std::string value;
    } cases[] = {
        {">", 50, 998ms, true, "99.8% (thread 4250 busy\\x1b-0)"},
        {">", 50, 500ms, false, "50.0% (thread 4250 busy\\x1b-0)"},
        {"<", 50, 499ms, true, "49.9% (thread 4250 busy\\x1b-0)"},
        // The busiest thread is then the other one.
        {"<", 20, 50ms, true, "10.0% (thread 4242 java)"},
        {"<", 10, 50ms, false, "10.0% (thread 4242 java)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("threadcpu" + c.op + std::to_string(c.limit) + " " + c.value);
        fakes::FakeProcessFacts facts;
        fakes::FakeClock clock;
        // The first times must be in place before the constructor, which takes them as the
        // baseline; the first check can then answer already. The raw escape byte in the name has
        // to come out as the four characters \x1b in the value.
        facts.Processes[4242].ThreadTimes =
            std::vector<ThreadTime>{{4242, "java", 1s}, {4250, "busy\x1b-0", 2s}};
        ThreadcpuTrigger trigger(4242, c.limit, *ParseComparison(c.op), facts, clock);
        clock.Advance(1s);
        // The java thread goes from 1000 to 1100 ms, which is 10.0%. With 50 ms for the other one
        // (5.0%) java is the busiest, so <20 fires and <10 does not.
        facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{
            {4242, "java", 1100ms}, {4250, "busy\x1b-0", 2s + c.busiestUsed}};
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        ASSERT_TRUE(trigger.LastReading());
        EXPECT_EQ(
            *trigger.LastReading(),
            (Reading{c.value, (c.op == ">" ? "> " : "< ") + std::to_string(c.limit) + "%", {}}));
    }
}

TEST(ThreadcpuTrigger, AFirstReadingThatFailedIsTakenByTheFirstCheck) {
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    facts.Processes[4242].StartTime = 1;
    ThreadcpuTrigger trigger(4242, 0, Comparison::Above, facts, clock);
    // Without thread times neither the constructor nor this check gets a baseline, and the two
    // together log just one error.
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.LastReading());
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_NE(log.Entries()[0].find("ERRO can't read the threads' cpu usage of PID 4242"),
              std::string::npos)
        << log.Entries()[0];

    facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{{4242, "java", 1s}};
    EXPECT_FALSE(trigger.IsTriggered()) << "a baseline only";
    clock.Advance(1s);
    facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{{4242, "java", 2s}};
    // One second used in one second is 100%, above the limit of 0.
    EXPECT_TRUE(trigger.IsTriggered());

    // An = trigger can be made and written, but a check only logs the refused operator and answers
    // false.
    ThreadcpuTrigger equal(4242, 50, Comparison::Equal, facts, clock);
    EXPECT_FALSE(equal.IsTriggered());
    EXPECT_NE(log.Entries().back().find("Operator = is not valid for threadcpu trigger"),
              std::string::npos);
    EXPECT_EQ(equal.ToArg(), "threadcpu=50");
}

}  // namespace
}  // namespace trevlin::watcher::triggers
