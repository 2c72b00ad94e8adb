// The value line, the bounded history of checks and the table that ends a report.
#include "watcher/evidence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevlin::watcher {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

/// A trigger that reports a fixed reading.
class ReadingTrigger final : public triggers::Trigger {
public:
    // Passing no reading stands for a trigger that has no figure to show, which the history
    // records as "-".
    ReadingTrigger(std::string expression, std::optional<triggers::Reading> fixed)
        : arg(std::move(expression)), reading(std::move(fixed)) {}
    bool IsTriggered() override { return false; }
    std::string ToArg() const override { return arg; }
    std::string ToString() const override { return "When " + arg; }
    std::optional<triggers::Reading> LastReading() const override { return reading; }

private:
    std::string arg;
    std::optional<triggers::Reading> reading;
};

/// 2024-01-31 23:59:59 UTC plus seconds.
system_clock::time_point at(int seconds) {
    return system_clock::time_point(1706745599s + std::chrono::seconds(seconds));
}

TEST(Evidence, ValueLineNamesTheTriggerItsFigureLimitAndNote) {
    // An empty limit or note is left out together with its space or parentheses, so "exit 3" alone
    // gives "script exit 3". The name ends at the first comparison or equals sign: "script=a>b" is
    // cut at "=", not at the ">" inside its value.
    const struct {
        std::string arg;
        triggers::Reading reading;
        std::string line;
    } cases[] = {
        {"cpu>80", {"93.4%", "> 80%", ""}, "cpu 93.4% > 80%"},
        {"mem>85",
         {"88.0%", "> 85%", "cgroup /kubepods/x"},
         "mem 88.0% > 85% (cgroup /kubepods/x)"},
        {"time=60", {"fired", "", "every 1m0s"}, "time fired (every 1m0s)"},
        {"script=a>b", {"exit 3", "", ""}, "script exit 3"},
        // A note from another user's files cannot break the log line.
        {"mem<5", {"1.0%", "< 5%", "cgroup /a\nFAKE"}, "mem 1.0% < 5% (cgroup /a\\nFAKE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const ReadingTrigger trigger(c.arg, c.reading);
        EXPECT_EQ(FormatReading(TriggerName(trigger), c.reading), c.line);
    }
}

TEST(Evidence, HistoryKeepsTheNewestChecksUpToItsCapacity) {
    const ReadingTrigger read("thread>5", triggers::Reading{"7", "> 5", ""});
    const ReadingTrigger unread("cpu>5", std::nullopt);
    // The first and third entries are the same trigger, so a "-" in the third place can come only
    // from its not having been asked, whereas unread gives "-" even when asked.
    const std::vector<const triggers::Trigger*> triggers = {&read, &unread, &read};

    // A capacity of 0 is valid: Record then keeps nothing.
    CheckHistory none(0);
    none.Record(FiguresOf(at(0), triggers, 3));
    EXPECT_TRUE(none.Checks().empty());

    CheckHistory history(2);
    // Five checks go into room for two, so those at 3 and 4 remain, oldest first. Check 3 is odd
    // and asks one trigger, giving 7, -, -; check 4 asks three and gives 7, -, 7.
    for (int i = 0; i < 5; ++i) {
        // Only the first trigger is asked on the odd checks, as when it fires.
        history.Record(FiguresOf(at(i), triggers, i % 2 == 1 ? 1 : 3));
    }
    // Must hold before the entries are indexed below.
    ASSERT_EQ(history.Checks().size(), 2U);
    EXPECT_EQ(history.Checks()[0].Time, at(3));
    EXPECT_EQ(history.Checks()[0].Values, (std::vector<std::string>{"7", "-", "-"}));
    EXPECT_EQ(history.Checks()[1].Values, (std::vector<std::string>{"7", "-", "7"}));
}

TEST(Evidence, TableAlignsItsColumnsUnderTheTriggers) {
    CheckHistory history(3);
    history.Record({at(0), {"12.5%", "waiting"}});
    history.Record({at(1), {"-", "fired"}});
    // Columns are as wide as their widest cell plus two spaces: "12.5%" is padded to the 6
    // characters of "cpu>80". The last column gets no padding, so lines have no trailing blanks.
    // The heading counts the 2 checks held, not the capacity of 3.
    EXPECT_EQ(HistoryTable({"cpu>80", "time=1"}, history),
              "[trevlin] The last 2 checks, oldest first:\n"
              "[trevlin] time (UTC)           cpu>80  time=1\n"
              "[trevlin] 2024-01-31 23:59:59  12.5%   waiting\n"
              "[trevlin] 2024-02-01 00:00:00  -       fired\n");
    // Without checks there is no table at all, not even a heading.
    EXPECT_EQ(HistoryTable({"cpu>80"}, CheckHistory(3)), "");
}

TEST(Evidence, SectionLinesSayWhatFiredAndHowTheActionEnded) {
    EXPECT_EQ(FiredLine("cpu 93.4% > 80%", at(0)),
              "[trevlin] Fired: cpu 93.4% > 80% at 2024-01-31 23:59:59 UTC\n");
    // No failure text means exit status 0. The duration is cut to milliseconds, not rounded:
    // 1.234567s shows as 1.234s.
    EXPECT_EQ(ActionEndLine(std::nullopt, 1234567us),
              "[trevlin] Action ended: exit status 0 after 1.234s\n");
    EXPECT_EQ(ActionEndLine("killed by signal 9 (Killed)", 61s),
              "[trevlin] Action ended: killed by signal 9 (Killed) after 1m1s\n");
}

}  // namespace
}  // namespace trevlin::watcher
