// The heartbeat line and when it is said, against a clock set by hand.
#include "watcher/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fakes/fakeClock.hpp"
#include "tests/support/logCapture.hpp"

namespace trevlin::watcher {
namespace {

using namespace std::chrono_literals;

// The wording of the heartbeat line and the moments it is logged are checked apart. The first test
// treats HeartbeatLine as a plain function from a tally and a phrase for the awaited runtime to a
// text. The second lets a Heartbeat decide for itself: Checked is called at each step of a fake
// clock, and the captured log shows at which calls it spoke and with which counts.
TEST(Heartbeat, TheLineSaysTheProcessTheCountsAndTheLastFiring) {
    const struct {
        std::string name;
        WatchTally tally;
        std::string line;
    } cases[] = {
        {"no firing yet",
         {.Pid = 4242, .Checks = 120},
         "Still watching process 4242: 120 checks, 0 firings"},
        {"fired",
         {.Pid = 4242,
          .Checks = 7,
          .Firings = 2,
          .LastFiring = std::chrono::system_clock::time_point(1706745599s)},
         "Still watching process 4242: 7 checks, 2 firings, last at 2024-01-31 23:59:59 UTC"},
        {"waiting for the runtime",
         {.Pid = 0,
          .Checks = 3,
          .Firings = 1,
          .LastFiring = std::chrono::system_clock::time_point(1706745600s)},
         "Still waiting for a runtime whose pid is in /run/x.pid: 3 checks, 1 firings, last at "
         "2024-02-01 00:00:00 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The phrase is passed in every case but appears only where Pid is 0, when there is no
        // process to name.
        EXPECT_EQ(HeartbeatLine(c.tally, "whose pid is in /run/x.pid"), c.line);
    }
}

TEST(Heartbeat, SaysItsLineAtTheFirstCheckAfterEachInterval) {
    fakes::FakeClock clock;
    test::LogCapture log;
    Heartbeat heartbeat(clock, 60s, "");
    const std::vector<std::unique_ptr<triggers::Trigger>> triggers;
    WatchTally tally{.Pid = 7};
    // Checks every 25 seconds: the lines come at 75 s (the first check past 60 s) and 150 s.
    for (int check = 0; check <= 7; ++check) {
        tally.Checks = check;
        // The next interval runs from the line last said, not from a fixed grid. After the line at
        // 75 s the next falls at 150 s with 6 checks; a grid of 60 s would have given 125 s with
        // 5.
        heartbeat.Checked(tally, triggers);
        clock.Advance(25s);
    }
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "INFO Still watching process 7: 3 checks, 0 firings",
                                 "INFO Still watching process 7: 6 checks, 0 firings",
                             }));
}

}  // namespace
}  // namespace trevlin::watcher
