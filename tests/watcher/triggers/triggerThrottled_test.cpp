// The CPU quota trigger on scripted counts: the share between checks, a cgroup without a quota,
// counts that go back. A real v1 group held to a fifth of a core is watched in
// tests/e2e/watchThreads_test.cpp.
#include "watcher/triggers/triggerThrottled.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;

platform::CpuThrottling counts(std::uint64_t periods, std::uint64_t throttled,
                               std::chrono::nanoseconds time, bool quota = true) {
    return {1, "/trevlin/c1", quota, periods, throttled, time};
}

TEST(ThrottledTrigger, ComparesTheShareOfThrottledPeriodsSinceThePreviousCheck) {
    const struct {
        std::string name;
        std::string op;
        std::int64_t limit;
        platform::CpuThrottling now;  // the baseline: 100 periods, 10 throttled, 1 s
        bool fires;
        Reading reading;
    } cases[] = {
        {"80 of 100 periods",
         ">",
         30,
         counts(200, 90, 1s + 812345678ns),
         true,
         {"80.0% (812 ms)", "> 30%", "cgroup v1 /trevlin/c1"}},
        {"exactly the limit",
         ">",
         30,
         counts(200, 40, 2s),
         false,
         {"30.0% (1000 ms)", "> 30%", "cgroup v1 /trevlin/c1"}},
        {"below",
         "<",
         30,
         counts(200, 39, 2s),
         true,
         {"29.0% (1000 ms)", "< 30%", "cgroup v1 /trevlin/c1"}},
        {"no period passed",
         "<",
         1,
         counts(100, 10, 1s),
         true,
         {"0.0% (0 ms)", "< 1%", "cgroup v1 /trevlin/c1"}},
        {"no quota reads 0",
         ">",
         0,
         counts(200, 90, 9s, false),
         false,
         {"0.0% (0 ms)", "> 0%", "cgroup v1 /trevlin/c1, no quota"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Throttling = counts(100, 10, 1s);
        ThrottledTrigger trigger(4242, c.limit, *ParseComparison(c.op), facts);
        facts.Processes[4242].Throttling = c.now;
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        ASSERT_TRUE(trigger.LastReading());
        EXPECT_EQ(*trigger.LastReading(), c.reading);
        ASSERT_EQ(log.Entries().size(), 1u);
        if (!c.now.Quota) {
            EXPECT_NE(log.Entries()[0].find("no CPU quota applies"), std::string::npos)
                << log.Entries()[0];
        }
    }
}

TEST(ThrottledTrigger, CountsThatGoBackOrNoCgroupStartAnew) {
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    facts.Processes[4242].Throttling = counts(100, 10, 1s);
    ThrottledTrigger trigger(4242, 0, Comparison::Above, facts);
    // The cgroup was made anew: this reading is only the baseline of the next.
    facts.Processes[4242].Throttling = counts(5, 5, 10ms);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.LastReading());
    facts.Processes[4242].Throttling = counts(10, 8, 20ms);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_EQ(trigger.LastReading()->Value, "60.0% (10 ms)");

    // Without a cpu cgroup nothing throttles the runtime.
    facts.Processes[4242].Throttling = platform::CpuThrottling{};
    ThrottledTrigger none(4242, 0, Comparison::Below, facts);
    EXPECT_FALSE(none.IsTriggered());
    EXPECT_EQ(none.LastReading()->Note, "no cpu cgroup");

    // A failed reading logs and answers false.
    facts.Processes[4242].Throttling.reset();
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.LastReading());
    EXPECT_NE(log.Entries().back().find("ERRO can't read the cpu throttling of PID 4242"),
              std::string::npos);
    EXPECT_EQ(trigger.ToArg(), "throttled>0");
}

}  // namespace
}  // namespace trevlin::watcher::triggers
