// Trigger expressions into specs (the kind, the operator, the value, and the reason of a
// refusal).
#include "watcher/watchRequest.hpp"

#include <gtest/gtest.h>

#include "tests/support/logCapture.hpp"
#include "watcher/triggers/triggerKinds.hpp"

namespace trevlin::watcher {
namespace {

using test::LogCapture;

// Parses expressions into specs and writes them back, so the tests fix both directions of the
// format. The kind is read in any case and written in lower case, and numbers lose a plus sign and
// leading zeros: cpu>+80 and cpu>080 both become cpu>80. What follows the operator of a script or
// cron trigger is kept letter for letter.
TEST(ParseTrigger, NameSelectsTheKindAndTheValueKeepsItsCase) {
    const struct {
        std::string expression;
        std::string arg;  // the spec's one written form
    } cases[] = {
        {"cpu>80", "cpu>80"},
        {"CPU>80", "cpu>80"},
        {"cpu=80", "cpu=80"},
        {"cpu>+80", "cpu>80"},
        {"cpu>080", "cpu>80"},
        {"Heap>90", "heap>90"},
        {"thread<5", "thread<5"},
        {"thread>2147483647", "thread>2147483647"},
        {"conns=0", "conns=0"},
        {"heap>100", "heap>100"},
        {"cpu<0", "cpu<0"},
        {"TIME=60", "time=60"},
        {"time>60", "time=60"},  // the operator is ignored
        {"cron=0 30 9 * * Mon-Fri", "cron=0 30 9 * * Mon-Fri"},
        {"script=echo a > b.txt", "script=echo a > b.txt"},
        {"script>x", "script=x"},
        {"Script=check <PID> <WORKDIR>", "script=check <PID> <WORKDIR>"},
        {"GC>20", "gc>20"},
        {"gc>100", "gc>100"},
        {"metaspace>256", "metaspace>256"},
        {"Mem<50", "mem<50"},
        {"fds>1000", "fds>1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        LogCapture log;
        auto spec = ParseTrigger(c.expression);
        ASSERT_TRUE(spec.has_value()) << spec.error().Message;
        EXPECT_EQ(TriggerArg(*spec), c.arg);
        // The spec also keeps the expression exactly as the user typed it, beside the one form
        // that TriggerArg writes.
        EXPECT_EQ(spec->Written, c.expression);
        // The written form reads back into an equal spec.
        auto again = ParseTrigger(c.arg);
        ASSERT_TRUE(again.has_value()) << again.error().Message;
        // CPU>80 and cpu>80 have different Written texts and must still be equal, so equality
        // can't take Written into account.
        EXPECT_EQ(*again, *spec);
        EXPECT_EQ(log.Entries(), std::vector<std::string>{});
    }
}

// Looks at the parsed fields themselves. The first operator splits the expression, so script<a=b
// has the text a=b with its own = untouched. For time the operator is stored as Equal whatever was
// typed, which is why time>15 and time=15 mean the same.
TEST(ParseTrigger, FieldsOfTheSpec) {
    const struct {
        std::string expression;
        TriggerSpec spec;
    } cases[] = {
        {"thread<5", {.Kind = "thread", .Operator = triggers::Comparison::Below, .Number = 5}},
        {"CPU=80", {.Kind = "cpu", .Operator = triggers::Comparison::Equal, .Number = 80}},
        {"time>15", {.Kind = "time", .Operator = triggers::Comparison::Equal, .Number = 15}},
        {"script<a=b", {.Kind = "script", .Text = "a=b"}},
        {"cron=@daily", {.Kind = "cron", .Text = "@daily"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto spec = ParseTrigger(c.expression);
        ASSERT_TRUE(spec.has_value()) << spec.error().Message;
        // The expected specs leave Written unset, which works only because equality passes over
        // it.
        EXPECT_EQ(*spec, c.spec);
        EXPECT_EQ(spec->Kind, c.spec.Kind);
        EXPECT_EQ(spec->Text, c.spec.Text);
    }
}

// Every refusal keeps the message's first part and says why after it.
TEST(ParseTrigger, RefusalNamesTheExpressionAndTheReason) {
    // The list of kinds is taken from the code under test, so a new kind changes the expected
    // messages without an edit here.
    const std::string kinds = triggers::TriggerKindNames();
    const struct {
        std::string expression;
        std::string reason;
    } cases[] = {
        {"heap>150", "a heap percentage is at most 100, not 150"},
        {"heap>101", "a heap percentage is at most 100, not 101"},
        {"heap<-1", "a heap percentage is at least 0, not -1"},
        {"heap>99999999999", "a heap percentage is at most 100, not 99999999999"},
        {"memory>50", "\"memory\" is no trigger kind; the kinds are " + kinds},
        {"foo=1", "\"foo\" is no trigger kind; the kinds are " + kinds},
        {"=80", "\"\" is no trigger kind; the kinds are " + kinds},
        {"cpu >80", "\"cpu \" is no trigger kind; the kinds are " + kinds},
        {"cpu",
         "a trigger is written <kind><operator><value>, the operator one of >, < and =, the "
         "kind one of " +
             kinds},
        {"",
         "a trigger is written <kind><operator><value>, the operator one of >, < and =, the "
         "kind one of " +
             kinds},
        {"cpu> 80", "parsing \" 80\": invalid syntax"},
        {"cpu>=80", "parsing \"=80\": invalid syntax"},
        {"heap>>90", "parsing \">90\": invalid syntax"},
        {"cpu>80.5", "parsing \"80.5\": invalid syntax"},
        {"cpu>0x10", "parsing \"0x10\": invalid syntax"},
        {"cpu>1_000", "parsing \"1_000\": invalid syntax"},
        {"cpu>99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
        {"cpu>-5", "a cpu percentage is at least 0, not -5"},
        {"thread>-1", "a thread count is at least 0, not -1"},
        {"thread>2147483648", "a thread count is at most 2147483647, not 2147483648"},
        {"thread<-2147483649", "a thread count is at least 0, not -2147483649"},
        {"conns<-1", "a connection count is at least 0, not -1"},
        {"time=0", "a time interval in seconds is at least 1, not 0"},
        {"time=-5", "a time interval in seconds is at least 1, not -5"},
        {"time=4611686019", "a time interval in seconds is at most 4611686018, not 4611686019"},
        {"gc>101", "a gc percentage is at most 100, not 101"},
        {"mem>101", "a mem percentage is at most 100, not 101"},
        {"metaspace<-1", "a metaspace size in MiB is at least 0, not -1"},
        {"fds>-1", "a descriptor count is at least 0, not -1"},
        {"fds>1.5", "parsing \"1.5\": invalid syntax"},
    };
    // The kind is judged first, then the number is read, then it is held against the range of the
    // kind. So heap>99999999999 reads well and is refused as above 100, while
    // cpu>99999999999999999999 doesn't fit into 64 bits and fails while being read. Only the first
    // operator is cut off: cpu>=80 leaves "=80", which is no number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        LogCapture log;
        auto spec = ParseTrigger(c.expression);
        // The test must stop here if the expression was accepted, since error() may be called only
        // on a result that failed.
        ASSERT_FALSE(spec.has_value());
        EXPECT_EQ(spec.error().Message,
                  "trigger '" + c.expression + "' can't be parsed: " + c.reason);
        // These refusals are only returned; printing them is left to the caller. An invalid cron
        // expression, tested below, is logged as well.
        EXPECT_EQ(log.Entries(), std::vector<std::string>{});
    }
}

// An invalid schedule is both returned as an error and logged. The second case is the first piece
// of a cron expression that was cut at its comma: two fields are left where six or seven are
// needed, and the message shows how to quote the trigger.
TEST(ParseTrigger, InvalidCronIsLoggedAndACommaSplitIsExplained) {
    const struct {
        std::string expression;
        std::string reason;
    } cases[] = {
        {"cron=61 * * * * *", "Invalid cron expression: "},
        // What is left of "cron=0 0,30 * * * *" once the comma has split the --trigger value.
        {"cron=0 0",
         "Invalid cron expression: length: it has 2 fields, a cron expression 6 or 7. A comma "
         "separates triggers; put a trigger that holds commas in double quotes: "
         "-t '\"cron=0 0,30 * * * *\"'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        LogCapture log;
        auto spec = ParseTrigger(c.expression);
        ASSERT_FALSE(spec.has_value());
        const std::string first = "trigger '" + c.expression + "' can't be parsed: ";
        // Only the beginning is compared, as the first case gives no more than the fixed words
        // before the cron parser's own reason.
        EXPECT_EQ(spec.error().Message.substr(0, first.size() + c.reason.size()), first + c.reason);
        ASSERT_FALSE(log.Entries().empty());
        EXPECT_EQ(log.Entries().back(),
                  "ERRO Cron expression " + c.expression.substr(5) +
                      " is invalid. Must follow https://en.wikipedia.org/wiki/Cron specification");
    }
}

}  // namespace
}  // namespace trevlin::watcher
