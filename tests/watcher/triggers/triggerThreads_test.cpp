// The thread-count trigger on scripted facts, then on the real sample runtime.
#include "watcher/triggers/triggerThreads.hpp"

#include <gtest/gtest.h>

#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"

namespace trevlin::watcher::triggers {
namespace {

// Sets the thread count directly in the fake facts and asks a new trigger once for each row. The
// limit itself fires neither operator: with >200, 200 is false and 201 is true. The = row has
// equal numbers and still must not fire, as this trigger compares only above and below.
TEST(ThreadsTrigger, ComparesTheCountStrictly) {
    struct Case {
        std::string op;
        std::int32_t limit;
        std::int32_t threads;
        bool fires;
    };
    const std::vector<Case> cases = {
        {">", 200, 200, false}, {">", 200, 201, true},  {"<", 200, 200, false},
        {"<", 200, 199, true},  {"=", 200, 200, false},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE("thread" + c.op + std::to_string(c.limit) + " at " +
                     std::to_string(c.threads));
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Threads = c.threads;
        ThreadsTrigger trigger(4242, c.limit, *ParseComparison(c.op), facts);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

// Follows one trigger through a good reading and two failed ones, then an = trigger through two
// checks. A failure is logged at each check, not once for the trigger.
TEST(ThreadsTrigger, LogsEachCheckAndEachFailure) {
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    facts.Processes[4242].Threads = 37;
    ThreadsTrigger trigger(4242, 200, Comparison::Above, facts);
    EXPECT_FALSE(trigger.IsTriggered());
    facts.Processes.erase(4242);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_FALSE(trigger.IsTriggered());

    // Process 4242 is already gone here, yet the log shows only the operator's error: the operator
    // is looked at before the count is read.
    ThreadsTrigger equals(4242, 100, Comparison::Equal, facts);
    EXPECT_FALSE(equals.IsTriggered());
    EXPECT_FALSE(equals.IsTriggered());

    const std::string failure = "ERRO can't read thread count: ThreadCount: process 4242 has ended";
    const std::string invalid = "ERRO Operator = is not valid for thread trigger";
    // Comparing the whole list also fixes the order and lets no further line through. The debug
    // line is there because the capture was made with true.
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "DEBU ThreadsTrigger count PID 4242 : thread_count 37 limit > 200",
                                 failure, failure, invalid, invalid}));
}

TEST(ThreadsTrigger, CountsTheThreadsOfARealRuntime) {
    // The JVM's own threads (compiler, GC, ...) number a few dozen and vary; 200 parked ones put
    // the count clearly above 200 and clearly below 400.
    test::SampleRuntimeOptions options;
    options.IdleThreads = 200;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    // Made without true, this capture leaves out the debug line of each good check, so an empty
    // log means that no reading failed.
    test::LogCapture log;

    ThreadsTrigger above200(runtime->Pid(), 200, Comparison::Above, facts);
    ThreadsTrigger below200(runtime->Pid(), 200, Comparison::Below, facts);
    ThreadsTrigger above400(runtime->Pid(), 400, Comparison::Above, facts);
    ThreadsTrigger below400(runtime->Pid(), 400, Comparison::Below, facts);
    // Taken together, the four answers put the count between 201 and 399.
    EXPECT_TRUE(above200.IsTriggered());
    EXPECT_FALSE(below200.IsTriggered());
    EXPECT_FALSE(above400.IsTriggered());
    EXPECT_TRUE(below400.IsTriggered());
    EXPECT_TRUE(log.Entries().empty());

    // Once it has ended, every check fails and says so, and nothing fires.
    runtime->Stop();
    // The trigger that has just fired is asked again: if a failed reading counted as 0 threads, it
    // would be below 400 and fire.
    EXPECT_FALSE(below400.IsTriggered());
    EXPECT_FALSE(below400.IsTriggered());
    ASSERT_EQ(log.Entries().size(), 2U);
    for (const auto& entry : log.Entries()) {
        // A search backwards from position 0 can match only at the start, so this tests the
        // prefix; the rest of the message may vary.
        EXPECT_EQ(entry.rfind("ERRO can't read thread count: ", 0), 0U) << entry;
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
