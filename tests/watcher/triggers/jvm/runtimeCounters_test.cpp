// The counter policy for a figure that only the performance-data file holds: read from the file,
// no jstat ever run, and its absence said once until the file is back.
#include "watcher/triggers/jvm/runtimeCounters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/files.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/perfDataBuilder.hpp"
#include "tests/support/standInJdk.hpp"

namespace trevlin::watcher::triggers::jvm {
namespace {

// Follows one counter through the loss, return and second loss of its only source. The recipe has
// a file reader but no jstat options or table reader, so a failed file reading has nothing to fall
// back on. Four calls of Read() share the state that decides what is logged, so their order
// matters.
TEST(RuntimeCounters, AFigureOfTheFileAloneRunsNoJstatAndSaysOnceThatTheFileIsMissing) {
    const platform::LinuxFiles hostFiles;
    test::StandInJdk jdk;
    test::LogCapture log(true);
    fakes::FakeProcessFacts facts;
    test::RecordingRunner runner;
    processlocator::VarnProcess record;
    record.Pid = 4242;
    record.Owner = "tester";
    record.JavaSdkHome = jdk.Home();
    RuntimeCounters<std::int64_t> counters(
        CounterRecipe<std::int64_t>{
            .TriggerName = "ProbeTrigger",
            .UserKind = "Probe",
            .What = "the probe figure",
            .FromFile = [](const PerfData& data) { return RequiredCounter(data, "probe.ticks"); },
            .JStatOptions = {},
            .FromTables = nullptr,
        },
        record, facts, runner, hostFiles);
    const auto file = [](std::int64_t ticks) {
        test::PerfDataBuilder b;
        b.Counter("probe.ticks", ticks);
        return b.Build();
    };

    EXPECT_FALSE(counters.Read());  // no file
    EXPECT_FALSE(counters.Read());  // said once
    // Until now the fake had no process 4242, hence "has ended" in the first message. The later
    // reset takes away just the file, so the reason may differ and only the start of the last
    // message is compared.
    facts.Processes[4242].PerfData = file(7);
    const auto reading = counters.Read();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->Value, 7);
    EXPECT_EQ(reading->Source, CounterSource::File);
    facts.Processes[4242].PerfData.reset();
    EXPECT_FALSE(counters.Read());  // gone again: said again

    EXPECT_TRUE(runner.Requests.empty());
    const std::string missing =
        "ERRO ProbeTrigger PID 4242 has no the probe figure: OpenPerfData: process 4242 has "
        "ended; only the performance-data file holds it";
    // Four readings leave three lines: the second failure is silent, and the successful reading in
    // between is what lets the last failure be reported again.
    ASSERT_EQ(log.Entries().size(), 3u) << ::testing::PrintToString(log.Entries());
    EXPECT_EQ(log.Entries()[0], missing);
    EXPECT_EQ(log.Entries()[1],
              "DEBU ProbeTrigger PID 4242 reads the probe figure from /fake/4242/hsperfdata/4242");
    EXPECT_TRUE(
        log.Entries()[2].starts_with("ERRO ProbeTrigger PID 4242 has no the probe figure: "))
        << log.Entries()[2];
}

}  // namespace
}  // namespace trevlin::watcher::triggers::jvm
