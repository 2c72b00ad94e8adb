// The threads' shares between two readings, the busiest-threads section, and the sampler's
// baseline, on scripted facts.
#include "watcher/triggers/threadUsage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;
using platform::ThreadTime;

// Covers the path from raw thread times to the printed section. ShareThreads turns two lists of
// CPU times and the wall time between them into percentages of one processor,
// BusiestThreadsSection prints the leading ones, and ThreadSampler keeps the previous reading so
// that successive calls give such intervals. The fakes supply times and clock, so every share is
// exact.
TEST(ShareThreads, MeasuresEachThreadOverTheIntervalBusiestFirst) {
    const struct {
        std::string name;
        std::vector<ThreadTime> before;
        std::vector<ThreadTime> now;
        std::chrono::nanoseconds wall;
        std::vector<ThreadShare> expected;
    } cases[] = {
        {"one thread spins, one idles, one works a little",
         {{10, "main", 5s}, {11, "busy-0", 3s}, {12, "GC", 1s}},
         {{10, "main", 5s}, {11, "busy-0", 5s}, {12, "GC", 1100ms}},
         2s,
         {{11, "busy-0", 100}, {12, "GC", 5}, {10, "main", 0}}},
        {"a thread started in the interval counts all of its time",
         {{10, "main", 5s}},
         {{10, "main", 5s}, {13, "new", 500ms}},
         1s,
         {{13, "new", 50}, {10, "main", 0}}},
        {"a reused id with less time than before counts as new",
         {{13, "old", 9s}},
         {{13, "reused", 250ms}},
         1s,
         {{13, "reused", 25}}},
        {"a thread that ended is not listed; equal shares in id order",
         {{10, "a", 1s}, {9, "b", 1s}, {14, "gone", 1s}},
         {{10, "a", 1s}, {9, "b", 1s}},
         1s,
         {{9, "b", 0}, {10, "a", 0}}},
        {"no time passed", {{10, "a", 1s}}, {{10, "a", 2s}}, 0s, {{10, "a", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A share is the CPU time gained divided by the wall time: busy-0 goes from 3 s to 5 s
        // within 2 s, which is 100, and GC gains 100 ms, which is 5. The reused id would give a
        // negative gain, so its whole 250 ms count. With no wall time the share is 0 instead of a
        // division by zero.
        const ThreadInterval interval = ShareThreads(c.before, c.now, c.wall);
        EXPECT_EQ(interval.Wall, c.wall);
        EXPECT_EQ(interval.Threads, c.expected);
    }
}

TEST(BusiestThreadsSection, NamesEachThreadByIdNidShareAndEscapedName) {
    ThreadInterval interval{1s,
                            {{41522, "busy-0", 99.84},
                             {41490, "C2 CompilerThre", 0.4},
                             {7, "\x1b[2J\nfake", 0.04},
                             {41491, "not shown", 0}}};
    // The nid is the thread id in hexadecimal, as in a Java thread dump: 41522 is 0xa232. Control
    // characters in a name come out as visible escapes, so a line break in it cannot start a line
    // of its own.
    EXPECT_EQ(BusiestThreadsSection(interval, 3),
              "[trevlin] Busiest threads since the previous check (1.0 s):\n"
              "[trevlin]   41522 nid=0xa232  99.8%  busy-0\n"
              "[trevlin]   41490 nid=0xa212   0.4%  C2 CompilerThre\n"
              "[trevlin]       7 nid=0x7      0.0%  \\x1b[2J\\nfake\n");
    // More asked for than there are: all of them.
    interval.Threads.resize(1);
    interval.Wall = 1500ms;
    EXPECT_EQ(BusiestThreadsSection(interval, 100),
              "[trevlin] Busiest threads since the previous check (1.5 s):\n"
              "[trevlin]   41522 nid=0xa232  99.8%  busy-0\n");
}

TEST(ThreadSampler, MeasuresFromThePreviousReadingOfTheSamePid) {
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{{4243, "busy", 1s}};
    facts.Processes[5000].ThreadTimes = std::vector<ThreadTime>{{5001, "other", 9s}};
    ThreadSampler sampler(facts, clock);

    auto first = sampler.Sample(4242);
    ASSERT_TRUE(first);
    // The result has two layers: the outer one tells whether the reading succeeded, the inner one
    // whether there was an earlier reading to measure from.
    EXPECT_FALSE(*first) << "the first reading is the baseline";

    clock.Advance(2s);
    facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{{4243, "busy", 2s}};
    auto second = sampler.Sample(4242);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Wall, 2s);
    // The thread gained 1 s of CPU time in 2 s, hence 50.
    EXPECT_EQ((*second)->Threads, (std::vector<ThreadShare>{{4243, "busy", 50}}));

    // A failed reading keeps the baseline.
    facts.Processes[4242].ThreadTimes.reset();
    EXPECT_FALSE(sampler.Sample(4242));
    clock.Advance(1s);
    facts.Processes[4242].ThreadTimes = std::vector<ThreadTime>{{4243, "busy", 3s}};
    auto third = sampler.Sample(4242);
    ASSERT_TRUE(third && *third);
    // Measured from the second reading: 2 s to 3 s of CPU time in 1 s is 100. Had the failure
    // dropped the baseline, this sample would have been empty.
    EXPECT_EQ((*third)->Threads.front().Percent, 100);

    // Another process starts anew.
    auto other = sampler.Sample(5000);
    ASSERT_TRUE(other);
    // The 9 s that thread 5001 already has must not be held against the baseline of process 4242,
    // where it would count as a newly started thread.
    EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace trevlin::watcher::triggers
