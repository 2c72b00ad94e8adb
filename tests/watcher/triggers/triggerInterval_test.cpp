// The interval trigger against a settable clock.
#include "watcher/triggers/triggerInterval.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/fakeClock.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;

const std::chrono::system_clock::time_point start{1'714'561'200s};

TEST(IntervalTrigger, FiresAtTheFirstCheckStrictlyAfterEachInterval) {
    fakes::FakeClock clock(start);
    IntervalTrigger trigger(clock, 60s);

    // A check exactly at the due time does not fire; it has to be later, even if by the single
    // nanosecond used further down. Firing at 100 s moves the next due time to 120 s, not 160 s.
    clock.Set(start + 60s);
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Set(start + 100s);
    EXPECT_TRUE(trigger.IsTriggered());
    // The schedule stays anchored on the start, whatever the firing check's time.
    EXPECT_EQ(trigger.NextTimeTriggered(), start + 120s);
    clock.Set(start + 120s);
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Set(start + 120s + 1ns);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_EQ(trigger.FireCount(), 2);
}

TEST(IntervalTrigger, CatchesUpOneFiringPerCheckAfterHeldChecks) {
    fakes::FakeClock clock(start);
    IntervalTrigger trigger(clock, 60s);

    // At 330 s the due times 60, 120, 180, 240 and 300 have passed. Each check fires for one of
    // them and moves the schedule on by one interval, so the sixth check finds 360 s still ahead.
    clock.Set(start + 5 * 60s + 30s);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(trigger.IsTriggered()) << "check " << i;
    }
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(trigger.NextTimeTriggered(), start + 6 * 60s);
}

// The argument form keeps plain seconds, while the text splits them: 3661 is 3600 + 60 + 1, or
// 1h1m1s.
TEST(IntervalTrigger, DescribesItself) {
    const struct {
        std::chrono::seconds interval;
        const char* arg;
        const char* text;
    } cases[] = {
        {60s, "time=60", "Every 1m0s"},
        {3661s, "time=3661", "Every 1h1m1s"},
        {5s, "time=5", "Every 5s"},
        {0s, "time=0", "Every 0s"},
    };
    fakes::FakeClock clock(start);
    for (const auto& c : cases) {
        const IntervalTrigger trigger(clock, c.interval);
        EXPECT_EQ(trigger.ToArg(), c.arg);
        EXPECT_EQ(trigger.ToString(), c.text);
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
