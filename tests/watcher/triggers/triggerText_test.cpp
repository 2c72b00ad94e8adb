// How the threshold triggers write themselves: the expression that makes them again and the
// sentence the watch logs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "watcher/triggers/triggerCPU.hpp"
#include "watcher/triggers/triggerConnections.hpp"
#include "watcher/triggers/triggerThreads.hpp"

namespace trevlin::watcher::triggers {
namespace {

// Makes each threshold trigger through its factory and compares ToArg and ToString with literal
// texts, so neither form can change unnoticed. No trigger is asked whether it fires, so the facts,
// the clock and the runtime are only constructor arguments and the facts stay empty.
TEST(ThresholdTriggers, WriteTheirExpressionAndDescription) {
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    processlocator::VarnProcess runtime;
    runtime.Pid = 4242;
    runtime.Owner = "tester";
    const struct {
        // A factory lets triggers of three classes share one table, and each trigger is made only
        // when its own case runs, inside its trace.
        std::function<std::unique_ptr<Trigger>()> make;
        std::string arg;
        std::string text;
    } cases[] = {
        {[&] { return std::make_unique<CPUTrigger>(4242, 80, Comparison::Above, facts, clock); },
         "cpu>80", "When CPU usage for PID 4242 is > 80%"},
        {[&] { return std::make_unique<CPUTrigger>(4242, 5, Comparison::Below, facts, clock); },
         "cpu<5", "When CPU usage for PID 4242 is < 5%"},
        {[&] { return std::make_unique<ThreadsTrigger>(4242, 200, Comparison::Above, facts); },
         "thread>200", "When thread count for PID 4242 is > 200"},
        {[&] { return std::make_unique<ThreadsTrigger>(4242, 3, Comparison::Below, facts); },
         "thread<3", "When thread count for PID 4242 is < 3"},
        {[&] {
             return std::make_unique<ConnectionsTrigger>(4242, 500, Comparison::Below, runtime,
                                                         facts);
         },
         "conns<500", "When number of connections for PID 4242 is < 500"},
        {[&] {
             // A limit of 0 is written out like any other value, as conns>0, and not dropped as if
             // it were unset.
             return std::make_unique<ConnectionsTrigger>(4242, 0, Comparison::Above, runtime,
                                                         facts);
         },
         "conns>0", "When number of connections for PID 4242 is > 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto trigger = c.make();
        // The expression has no spaces, while the sentence sets the operator apart and, for CPU
        // alone, adds a percent sign: cpu>80 beside "is > 80%".
        EXPECT_EQ(trigger->ToArg(), c.arg);
        EXPECT_EQ(trigger->ToString(), c.text);
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
