// The CPU trigger: its arithmetic and first check on scripted facts, then on the real sample
// runtime, busy and idle.
#include "watcher/triggers/triggerCPU.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/processFacts.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"

namespace trevlin::watcher::triggers {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct ReadingCase {
    std::string op;
    std::int64_t limit;
    std::chrono::nanoseconds cpuUsed;
    std::chrono::nanoseconds wallPassed;
    bool fires;
};

TEST(CPUTrigger, ComparesTheShareOfOneProcessorStrictly) {
    const std::vector<ReadingCase> cases = {
        {">", 80, 800ms, 1s, false},  // exactly the limit
        {">", 80, milliseconds(8001), 10s, true},
        {"<", 80, 800ms, 1s, false},
        {"<", 80, 7999ms, 10s, true},
        {">", 150, 4s, 2s, true},   // two processors busy read 200
        {">", 0, 0ms, 0ms, false},  // no time passed reads 0
        {"<", 1, 0ms, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "cpu" << c.op << c.limit << " used " << c.cpuUsed.count() << "ns in "
                     << c.wallPassed.count() << "ns");
        fakes::FakeProcessFacts facts;
        fakes::FakeClock clock;
        facts.Processes[4242].Cpu = 5s;
        CPUTrigger trigger(4242, c.limit, *ParseComparison(c.op), facts, clock);
        facts.Processes[4242].Cpu = 5s + c.cpuUsed;
        clock.Advance(c.wallPassed);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

TEST(CPUTrigger, EachCheckMeasuresTheTimeSinceThePreviousOne) {
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    facts.Processes[4242].Cpu = 0s;
    CPUTrigger trigger(4242, 50, Comparison::Above, facts, clock);

    // A busy first period, then an idle one: the second reading must not carry the first.
    facts.Processes[4242].Cpu = 900ms;
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());
    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    // A failed reading keeps the baseline, so the next one spans both periods: 1.2 s in 2 s.
    facts.Processes[4242].Cpu.reset();
    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    facts.Processes[4242].Cpu = 2100ms;
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());

    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 90.000000 limit > 50%"));
    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 0.000000 limit > 50%"));
    EXPECT_TRUE(
        log.Has("ERRO can't read cpu usage percent: CpuTime: not readable for process 4242"));
    EXPECT_TRUE(log.Has("DEBU CPUTrigger % PID 4242 : cpu 60.000000 limit > 50%"));
}

TEST(CPUTrigger, WithoutABaselineTheFirstCheckOnlyTakesOne) {
    test::LogCapture log;
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    CPUTrigger trigger(4242, 10, Comparison::Below, facts, clock);

    clock.Advance(1s);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_EQ(log.Entries(),
              std::vector<std::string>{
                  "ERRO can't read cpu usage percent: CpuTime: process 4242 has ended"});

    // The process is readable again: this check sets the baseline and does not compare, although
    // a reading over no time would be 0 and below the limit.
    facts.Processes[4242].Cpu = 3s;
    EXPECT_FALSE(trigger.IsTriggered());
    clock.Advance(1s);
    EXPECT_TRUE(trigger.IsTriggered());  // idle over one full period
}

TEST(CPUTrigger, EqualsNeverFiresAndSaysSoAtEveryCheck) {
    test::LogCapture log;
    fakes::FakeProcessFacts facts;
    fakes::FakeClock clock;
    CPUTrigger trigger(4242, 50, Comparison::Equal, facts, clock);
    for (int i = 0; i < 3; ++i) {
        facts.Processes[4242].Cpu = std::chrono::seconds(i);
        clock.Advance(1s);
        EXPECT_FALSE(trigger.IsTriggered());
    }
    EXPECT_EQ(log.Entries(),
              std::vector<std::string>(3, "ERRO Operator = is not valid for cpu trigger"));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    return all;
}

TEST(CPUTrigger, FiresExactlyAboveTheShareTheRuntimeGot) {
    auto idle = test::SampleRuntime::Start();
    ASSERT_TRUE(idle) << idle.error().Message;
    test::SampleRuntimeOptions spinning;
    spinning.BusyThreads = 4;
    auto busy = test::SampleRuntime::Start(spinning);
    ASSERT_TRUE(busy) << busy.error().Message;
    platform::LinuxProcessFacts facts;
    platform::SystemClock clock;
    test::LogCapture log(true);

    // Limits from well below to well above what four spinning threads can get on this machine.
    // Each check's figure is measured here over the same period, so whatever share of the
    // processors the machine gives the busy runtime, every limit clearly above or below it says
    // whether it must fire.
    const std::int64_t limits[] = {5, 10, 20, 40, 80, 160, 320, 640};
    std::vector<std::unique_ptr<CPUTrigger>> busyAbove;
    std::vector<std::unique_ptr<CPUTrigger>> idleAbove;
    for (const auto limit : limits) {
        busyAbove.push_back(
            std::make_unique<CPUTrigger>(busy->Pid(), limit, Comparison::Above, facts, clock));
        idleAbove.push_back(
            std::make_unique<CPUTrigger>(idle->Pid(), limit, Comparison::Above, facts, clock));
    }
    auto lastCpu = facts.CpuTime(busy->Pid());
    ASSERT_TRUE(lastCpu) << lastCpu.error().Message;
    auto lastWall = std::chrono::steady_clock::now();
    int decided = 0;
    for (int check = 0; check < 3; ++check) {
        // The check period is over once the busy runtime has used another second of CPU time;
        // the deadline only bounds a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto cpu = lastCpu;
        while (cpu && *cpu < *lastCpu + 1s) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(10ms);
            cpu = facts.CpuTime(busy->Pid());
        }
        ASSERT_TRUE(cpu) << cpu.error().Message;
        const auto wall = std::chrono::steady_clock::now();
        const double percent = 100.0 * std::chrono::duration<double>(*cpu - *lastCpu) /
                               std::chrono::duration<double>(wall - lastWall);
        lastCpu = cpu;
        lastWall = wall;

        for (std::size_t i = 0; i < std::size(limits); ++i) {
            const auto limit = static_cast<double>(limits[i]);
            SCOPED_TRACE(::testing::Message() << "check " << check << ", measured " << percent
                                              << "%, limit " << limit << "%");
            const bool fired = busyAbove[i]->IsTriggered();
            // CPU time moves in scheduler ticks and the trigger reads a moment later than this
            // test: a limit within a fifth of the figure may go either way.
            if (limit < 0.8 * percent) {
                EXPECT_TRUE(fired) << joined(log.Entries());
                ++decided;
            } else if (limit > 1.2 * percent) {
                EXPECT_FALSE(fired) << joined(log.Entries());
                ++decided;
            }
            EXPECT_FALSE(idleAbove[i]->IsTriggered()) << joined(log.Entries());
        }
    }
    // Eight limits spaced by a factor of two leave at most one in the uncertain band per check.
    EXPECT_GE(decided, 3 * 7);

    // Once it has ended, every check fails and says so.
    busy->Stop();
    const auto before = log.Entries().size();
    EXPECT_FALSE(busyAbove[0]->IsTriggered());
    EXPECT_FALSE(busyAbove[0]->IsTriggered());
    ASSERT_EQ(log.Entries().size(), before + 2);
    for (auto i = before; i < log.Entries().size(); ++i) {
        EXPECT_EQ(log.Entries()[i].rfind("ERRO can't read cpu usage percent: ", 0), 0U)
            << log.Entries()[i];
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
