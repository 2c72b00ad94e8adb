// The cron trigger against a settable clock, shown in a fixed local zone.
#include "watcher/triggers/triggerCron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fakeClock.hpp"
#include "tests/support/logCapture.hpp"
#include "util/log.hpp"

namespace trevlin::watcher::triggers {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01 00:00:00 UTC, a Wednesday.
const system_clock::time_point mayFirst{1'714'521'600s};

/// Runs the test in Central European time and records the log lines.
class CronTriggerTest : public ::testing::Test {
protected:
    // The old zone is copied into a string before setenv, which may invalidate the pointer from
    // getenv. tzset makes the C library take up the new value.
    void SetUp() override {
        if (const char* old = std::getenv("TZ")) {
            previousZone = old;
        }
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    // Puts the environment back for the tests that follow in the same process: a variable that was
    // not set is removed, not left empty.
    void TearDown() override {
        if (previousZone) {
            ::setenv("TZ", previousZone->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    /// Whether a log line from the first-th on holds text.
    bool logged(std::string_view text, std::size_t first = 0) const {
        // Passing an earlier line count as first limits the search to what was logged since then.
        const auto& lines = log.Lines();
        for (std::size_t i = first; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // 11:00 UTC, which is 13:00 in the fixture's zone because summer time applies.
    fakes::FakeClock clock{mayFirst + 11h};
    test::LogCapture log;

private:
    // Empty means TZ was not set, which differs from set to an empty string.
    std::optional<std::string> previousZone;
};

TEST_F(CronTriggerTest, FiresAtTheFirstCheckAfterTheTimeAndShowsTheNextInLocalTime) {
    // The expression is matched in UTC and only shown in local time: noon is mayFirst + 12h and
    // prints as 14:00 +0200.
    CronTrigger trigger(clock, "0 0 12 * * ?");
    ASSERT_TRUE(trigger.IsExpressionValid());
    EXPECT_EQ(trigger.ToString(),
              "Matches cron expression 0 0 12 * * ?, next 2024-05-01 14:00:00 +0200 CEST");

    clock.Set(mayFirst + 12h);
    // At exactly 12:00:00 the time has not yet passed, so nothing fires; 30 seconds later it does.
    // Firing moves the next time to the following day, which keeps the second check quiet.
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Set(mayFirst + 12h + 30s);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(trigger.ToString(),
              "Matches cron expression 0 0 12 * * ?, next 2024-05-02 14:00:00 +0200 CEST");
    EXPECT_EQ(trigger.ToArg(), "cron=0 0 12 * * ?");
}

TEST_F(CronTriggerTest, DropsFireTimesMissedWhileChecksWereHeld) {
    CronTrigger trigger(clock, "@daily");
    ASSERT_TRUE(trigger.IsExpressionValid());
    // The clock jumps from May 1, 11:00 to May 4, 05:00, past the midnights of May 2, 3 and 4.
    // They fire once together, and the next time is May 5, mayFirst + 96h.
    clock.Set(mayFirst + 72h + 5h);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(trigger.NextTimeTriggered(), mayFirst + 96h);
    EXPECT_EQ(trigger.FireCount(), 1);
}

TEST_F(CronTriggerTest, InitiatesAtTheFirstCheckWhenNotYetValidated) {
    CronTrigger trigger(clock, "0 30 * * * ?");
    EXPECT_FALSE(trigger.Initiated());
    // Without a call to IsExpressionValid the first check only works out the next time, 11:30, and
    // cannot fire. At 11:31 that time has passed.
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_TRUE(trigger.Initiated());
    EXPECT_EQ(trigger.NextTimeTriggered(), mayFirst + 11h + 30min);
    clock.Advance(31min);
    EXPECT_TRUE(trigger.IsTriggered());
}

TEST_F(CronTriggerTest, InvalidExpressionIsLoggedAndNeverFires) {
    // Five fields, where the valid expressions here have six.
    CronTrigger trigger(clock, "0 0 12 * *");
    EXPECT_FALSE(trigger.IsExpressionValid());
    EXPECT_TRUE(logged("Invalid cron expression: length"));
    // Marks the end of the log so far, so the last search proves that the check reported the error
    // again.
    const std::size_t before = log.Lines().size();
    clock.Advance(48h);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.Initiated());
    EXPECT_TRUE(logged("Invalid cron expression: length", before));
}

TEST_F(CronTriggerTest, ExpressionMatchingNoDateNeverFires) {
    // February 30 is well formed, so the expression is valid, but no next time exists.
    CronTrigger trigger(clock, "0 0 0 30 2 ?");
    ASSERT_TRUE(trigger.IsExpressionValid());
    EXPECT_TRUE(logged("matches no date"));
    EXPECT_EQ(trigger.ToString(), "Matches cron expression 0 0 0 30 2 ?, next never");
    for (int i = 0; i < 3; ++i) {
        // A step of 400 days is longer than a year, so each one crosses a February.
        clock.Advance(400 * 24h);
        EXPECT_FALSE(trigger.IsTriggered());
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
