/*
 * Drives parseTriggers through a fixture that owns a fake platform, the trigger settings, a check
 * period and a process. Accepted expressions are checked through the arguments and fields of the
 * triggers they yield, refused ones through the error text and the log. The check period is shared
 * between fixture and parser: a parse can lower it in place. The last test sends parsed triggers
 * through a watch's relaunch arguments and the command line, then parses them again and compares.
 */
#include "cmd/common.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/options.hpp"
#include "cmd/root.hpp"
#include "cmd/watch.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"
#include "watcher/action.hpp"
#include "watcher/triggerCPU.hpp"
#include "watcher/triggerInterval.hpp"
#include "watcher/triggerScript.hpp"
#include "watcher/triggerThreads.hpp"
#include "watcher/watcher.hpp"

namespace trevlin::cmd {
namespace {

using test::LogCapture;
using test::StdoutCapture;
using Triggers = std::vector<std::unique_ptr<watcher::Trigger>>;

// Trigger expressions are parsed against fakes: nothing here measures or runs anything.
class TriggerExpressionTest : public ::testing::Test {
protected:
    // A fixed pid makes it visible that a trigger takes its pid from the process: the thread
    // trigger has to report 4242.
    void SetUp() override { process.Pid = 4242; }

    /// Parses against the fixture's settings and check period.
    util::Result<Triggers> parse(const std::vector<std::string>& expressions) {
        // The period goes in as the current value and comes back lowered when a time trigger is
        // shorter, so a second parse in the same test starts from what the first one left.
        return parseTriggers(platform, settings, expressions, process, period);
    }

    // Declared before platform and clock, which are references into it and are bound in
    // declaration order. The start time is fixed at 18250 days after the clock's epoch, so nothing
    // depends on the real time.
    fakes::FakePlatform fake{
        std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)}};
    Platform& platform = fake.Platform;
    test::FakeClock& clock = fake.Clock;
    TriggerSettings settings;
    std::int64_t period = 30;
    // Script triggers keep a pointer to this object, so it has to outlive the triggers; the tests
    // hold those in locals, which go first.
    processlocator::VarnProcess process;
};

// Kind names match in any case and come back in lower case, while the text after the operator is
// kept: "Script=check <PID>" keeps its placeholder. Numbers are written anew, so "cpu>+80" returns
// as "cpu>80". The largest accepted values sit here, with their refused neighbours in the test of
// refused expressions: gc>100 passes, gc>101 does not.
TEST_F(TriggerExpressionTest, NameSelectsTheKindAndTheValueKeepsItsCase) {
    const struct {
        std::string expression;
        std::string toArg;
    } cases[] = {
        {"cpu>80", "cpu>80"},
        {"CPU>80", "cpu>80"},
        {"cpu=80", "cpu=80"},
        {"cpu>+80", "cpu>80"},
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
        {"gc<0", "gc<0"},
        {"gc>100", "gc>100"},
        {"metaspace>256", "metaspace>256"},
        {"Mem<50", "mem<50"},
        {"mem>100", "mem>100"},
        {"fds>1000", "fds>1000"},
        {"FDS<3", "fds<3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        LogCapture log;
        auto triggers = parse({c.expression});
        ASSERT_TRUE(triggers.has_value()) << triggers.error().Message;
        ASSERT_EQ(triggers->size(), 1u);
        EXPECT_EQ(triggers->front()->ToArg(), c.toArg);
        // An accepted expression logs nothing here. The time cases use 60, which is above the
        // period of 30 and so causes no warning about a changed period.
        EXPECT_EQ(log.Entries(), std::vector<std::string>{});
    }
}

TEST_F(TriggerExpressionTest, FieldsComeFromTheExpressionAndTheProcess) {
    // The first value becomes the script trigger's working directory and the second its time
    // limit, as the checks below show.
    settings = {"/tmp/out", std::chrono::seconds(7)};
    auto triggers = parse({"thread<5", "script=check <PID>", "time=15", "CPU=80"});
    ASSERT_TRUE(triggers.has_value());
    // Triggers keep the order of the expressions, so index 0 is the thread trigger. A cast to a
    // reference throws on the wrong kind, which fails the test instead of reading a foreign
    // object.
    const auto& threads = dynamic_cast<const watcher::ThreadsTrigger&>(*(*triggers)[0]);
    EXPECT_EQ(threads.Count, 5);
    EXPECT_EQ(threads.Operator, watcher::Comparison::Below);
    EXPECT_EQ(threads.Pid, 4242);
    const auto& script = dynamic_cast<const watcher::ScriptTrigger&>(*(*triggers)[1]);
    // Parsing leaves <PID> unfilled in the script, so the trigger can still be written out as it
    // was given.
    EXPECT_EQ(script.Script, "check <PID>");
    EXPECT_EQ(script.WorkDir, "/tmp/out");
    EXPECT_EQ(script.VarnProcess, &process);
    EXPECT_EQ(script.TimeLimit, std::chrono::seconds(7));
    const auto& interval = dynamic_cast<const watcher::IntervalTrigger&>(*(*triggers)[2]);
    EXPECT_EQ(interval.Interval, std::chrono::seconds(15));
    // The start time comes from the platform's clock at parsing, and that fake clock has not moved
    // since.
    EXPECT_EQ(interval.StartTime, clock.Now());
    const auto& cpu = dynamic_cast<const watcher::CPUTrigger&>(*(*triggers)[3]);
    EXPECT_EQ(cpu.Operator, watcher::Comparison::Equal);
    EXPECT_EQ(cpu.Percentage, 80);
}

// Spaces around the operator, doubled operators, notations other than plain decimal, and values
// outside a kind's range all end in the same error, which quotes the whole expression. Thread
// counts are bounded by 32 bits: 2147483647 is accepted elsewhere, 2147483648 is refused here.
TEST_F(TriggerExpressionTest, ExpressionNoKindAcceptsFailsSilentlyWithItsText) {
    const std::string refused[] = {
        "cpu >80",
        "cpu> 80",
        "cpu>=80",
        "heap>>90",
        "foo=1",
        "cpu>80.5",
        "cpu>0x10",
        "cpu>1_000",
        "cpu>99999999999999999999",
        "time=0",
        "time=-5",
        "time=100000000000000000",
        "time=4611686019",
        "thread>2147483648",
        "thread<-2147483649",
        // Measures are never negative, and the heap in use never passes its maximum.
        "cpu>-5",
        "thread>-1",
        "conns<-1",
        "heap<-1",
        "heap>101",
        "heap>99999999999",
        // The runtime-health kinds take only ">" and "<"; a share never passes 100%.
        "gc=20",
        "metaspace=256",
        "mem=90",
        "fds=10",
        "gc>101",
        "mem>101",
        "gc>-1",
        "metaspace<-1",
        "mem<-1",
        "fds>-1",
        "fds>1.5",
        "",
        "cpu",
        "=80",
    };
    for (const std::string& expression : refused) {
        SCOPED_TRACE(expression);
        // A new capture for each expression, so an entry logged by one can't be blamed on the
        // next.
        LogCapture log;
        auto triggers = parse({expression});
        ASSERT_FALSE(triggers.has_value());
        EXPECT_EQ(triggers.error().Message, "trigger '" + expression + "' can't be parsed");
        EXPECT_EQ(log.Entries(), std::vector<std::string>{});
    }
}

// The expression has six fields with seconds first, so 61 is past the last valid second. Unlike
// the silent refusals, a bad schedule leaves an explanation in the log as well as the usual parse
// error.
TEST_F(TriggerExpressionTest, InvalidCronIsLoggedBeforeTheParseFails) {
    LogCapture log;
    auto triggers = parse({"cron=61 * * * * *"});
    ASSERT_FALSE(triggers.has_value());
    EXPECT_EQ(triggers.error().Message, "trigger 'cron=61 * * * * *' can't be parsed");
    // Stops the test here when nothing was logged, since back() on an empty list is undefined.
    ASSERT_FALSE(log.Entries().empty());
    EXPECT_EQ(log.Entries().back(),
              "ERRO Cron expression 61 * * * * * is invalid. Must follow "
              "https://en.wikipedia.org/wiki/Cron specification");
}

TEST_F(TriggerExpressionTest, ListStopsAtTheFirstBadEntryAndKeepsNothing) {
    // The entries around "bogus" are valid, so the error has to name the middle one; the result
    // then carries that error and no trigger list.
    auto bad = parse({"cpu>80", "bogus", "heap>90"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message, "trigger 'bogus' can't be parsed");

    // No expressions at all is a success with an empty list, not an error.
    auto empty = parse({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// Each time trigger is compared with the period as it stands by then: 20 followed by 10 lowers 30
// twice and warns twice, while 10 followed by 20 lowers it once. An equal time changes nothing.
// The warning quotes the expression as typed, hence "TIME=10" in capitals.
TEST_F(TriggerExpressionTest, ShorterTimeTriggerLowersTheCheckPeriod) {
    const struct {
        std::vector<std::string> expressions;
        std::int64_t period;
        std::vector<std::string> log;
    } cases[] = {
        {{"time=10"}, 10, {"WARN Check Period changed to 10 cause of trigger time=10"}},
        {{"time=30"}, 30, {}},
        {{"time=60", "cpu>80"}, 30, {}},
        {{"time=20", "TIME=10"},
         10,
         {"WARN Check Period changed to 20 cause of trigger time=20",
          "WARN Check Period changed to 10 cause of trigger TIME=10"}},
        {{"time=10", "time=20"}, 10, {"WARN Check Period changed to 10 cause of trigger time=10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.expressions));
        // The parse changes the period in place, so without this reset a case would start from the
        // value the previous one left.
        period = 30;
        LogCapture log;
        ASSERT_TRUE(parse(c.expressions).has_value());
        EXPECT_EQ(period, c.period);
        EXPECT_EQ(log.Entries(), c.log);
    }
}

// Every kind's ToArg parses back into an equal trigger, also after the trip through the argument
// list that re-launches the watch as a daemon, where each trigger travels as one quoted
// comma-separated record.
TEST_F(TriggerExpressionTest, ToArgSurvivesTheDaemonRelaunchArguments) {
    // The script holds quotes, a comma and a ">" of its own, the characters that would break the
    // record apart if they were not quoted on the way.
    const std::vector<std::string> expressions = {
        "cpu>80",
        "heap<90",
        "thread=7",
        "conns>500",
        "gc>20",
        "metaspace<300",
        "mem>90",
        "fds>1000",
        "time=45",
        "cron=0,30 * * * * *",
        R"(script=check "a,b" <PID> > out.txt)",
    };
    auto triggers = parse(expressions);
    ASSERT_TRUE(triggers.has_value());
    // Both texts are collected before the triggers are moved into the spec below; after the move
    // the list can't be used for the comparison.
    std::vector<std::string> args;
    std::vector<std::string> descriptions;
    for (const auto& trigger : *triggers) {
        args.push_back(trigger->ToArg());
        descriptions.push_back(trigger->ToString());
    }

    watcher::WatchSpec spec{.Action = watcher::Action(fake.Runner, fake.Files),
                            .Triggers = std::move(*triggers)};
    spec.Action.Script = "jcmd 4242 Thread.print";
    const watcher::VarnProcessWatcher watch(std::move(spec), process, fake.Events, fake.Daemonizer,
                                            fake.Clock, fake.Processes);
    const std::vector<std::string> relaunch = watch.RelaunchArgs();

    // These pointers refer to the strings in relaunch, which therefore has to stay unchanged until
    // Execute has returned.
    std::vector<const char*> argv;
    for (const std::string& arg : relaunch) {
        argv.push_back(arg.c_str());
    }
    std::optional<WatchOptions> received;
    // The real option parsing runs, but the command's body is replaced by one that records the
    // options, so no watch starts.
    const CommandDefinition recorded =
        WatchCommand([&received](Platform&, const Invocation&, const WatchOptions& options) {
            received = options;
            return 0;
        });
    {
        StdoutCapture out;
        ASSERT_EQ(
            Execute("1.1.0", static_cast<int>(argv.size()), argv.data(), platform, {recorded}), 0)
            << out.Text();
    }
    // Still empty if the command line was accepted without reaching the watch command, which a
    // return code of 0 alone would not reveal.
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->Triggers, args);
    EXPECT_EQ(received->Action, "jcmd 4242 Thread.print");

    auto again = parse(received->Triggers);
    ASSERT_TRUE(again.has_value());
    for (std::size_t i = 0; i < again->size(); ++i) {
        SCOPED_TRACE(args[i]);
        // The argument and the description together stand for equality of the two triggers.
        EXPECT_EQ((*again)[i]->ToArg(), args[i]);
        EXPECT_EQ((*again)[i]->ToString(), descriptions[i]);
    }
}

}  // namespace
}  // namespace trevlin::cmd
