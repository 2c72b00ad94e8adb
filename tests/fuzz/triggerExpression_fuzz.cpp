// Fuzz target for trigger expressions. Any list must give triggers or the error naming one of its
// expressions, without a crash; the check period only ever goes down; and every trigger must come
// back equal (same expression, same description) after the trip a daemon re-launch makes: ToArg,
// quoted into a --trigger value, read as a comma-separated record and parsed again.
//
// Input: up to four expressions separated by line breaks.
//
// fuzz-sources: cmd/common.cpp watcher/watcher.cpp watcher/action.cpp watcher/triggerCPU.cpp
// fuzz-sources: watcher/triggerConnections.cpp watcher/triggerCron.cpp watcher/triggerHeap.cpp
// fuzz-sources: watcher/sameUser.cpp watcher/triggerInterval.cpp watcher/triggerScript.cpp
// fuzz-sources: watcher/triggerThreads.cpp watcher/perfData.cpp
// fuzz-sources: processlocator/varnProcess.cpp platform/commandRunner.cpp util/cron.cpp
// fuzz-sources: util/csv.cpp util/log.cpp util/text.cpp util/result.cpp util/timeFormat.cpp
// fuzz-sources: tests/fakes/processFacts.cpp platform/linux/files.cpp platform/linux/fd.cpp
// fuzz-sources: platform/linux/host.cpp platform/files.cpp watcher/watchContext.cpp
// fuzz-sources: util/utf8.cpp watcher/watchSpec.cpp watcher/comparison.cpp
// fuzz-sources: platform/linux/treeView.cpp
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common.hpp"
#include "cmd/context.hpp"
#include "platform/daemonizer.hpp"
#include "platform/events.hpp"
#include "platform/linux/files.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/fakes/fakeTerminal.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/fakes/scriptedRunner.hpp"
#include "tests/fuzz/fuzzCheck.hpp"
#include "util/csv.hpp"
#include "util/log.hpp"
#include "watcher/watcher.hpp"

using trevlin::fuzz::Check;

namespace {

// The watch never starts here; only its re-launch arguments are asked for.
class NoEvents final : public trevlin::platform::EventSource {
public:
    trevlin::util::Result<void> Start(std::chrono::seconds) override {
        return trevlin::util::Fail("not while fuzzing");
    }
    trevlin::util::Result<trevlin::platform::Event> Next() override {
        return trevlin::util::Fail("not while fuzzing");
    }
    void Stop() override {}
    int TakeStopRequests() override { return 0; }
};

class NoDaemonizer final : public trevlin::platform::Daemonizer {
public:
    trevlin::util::Result<int> Launch(const trevlin::platform::DaemonSettings&) override {
        return trevlin::util::Fail("not while fuzzing");
    }
    bool IsDetachedCopy() const override { return false; }
};

// The facilities are fakes: parsing builds triggers and never measures or runs anything.
struct Fakes {
    trevlin::fakes::FakeProcessFacts facts;
    trevlin::fakes::ScriptedRunner runner;
    trevlin::test::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)}};
    trevlin::fakes::FakeHost host;
    trevlin::platform::LinuxFiles files;
    trevlin::test::FakeTerminal terminal;
    NoEvents events;
    NoDaemonizer daemonizer;
    trevlin::cmd::Platform platform{facts, runner,   clock,  host,
                                    files, terminal, events, daemonizer};
};

const bool quiet = [] {
    trevlin::util::log::SetSink([](std::string_view) {});
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> expressions;
    while (!input.empty() && expressions.size() < 4) {
        const auto end = input.find('\n');
        expressions.emplace_back(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }

    Fakes fakes;
    trevlin::processlocator::VarnProcess process;
    process.Pid = 4242;
    const trevlin::cmd::TriggerSettings settings;
    std::int64_t period = 30;

    auto triggers =
        trevlin::cmd::parseTriggers(fakes.platform, settings, expressions, process, period);
    Check(period <= 30 && period >= 1, "the check period went astray");
    if (!triggers) {
        bool named = false;
        for (const auto& e : expressions) {
            named = named || triggers.error().Message == "trigger '" + e + "' can't be parsed";
        }
        Check(named, "a failure that names none of the expressions");
        return 0;
    }
    Check(triggers->size() == expressions.size(), "a trigger lost or added");

    std::vector<std::string> args;
    std::vector<std::string> descriptions;
    trevlin::watcher::WatchSpec spec{.Action = trevlin::watcher::Action(fakes.runner, fakes.files),
                                     .CheckPeriod = period};
    for (auto& t : *triggers) {
        args.push_back(t->ToArg());
        descriptions.push_back(t->ToString());
        spec.Triggers.push_back(std::move(t));
    }
    const trevlin::watcher::VarnProcessWatcher watcher(std::move(spec), process, fakes.events,
                                                       fakes.daemonizer, fakes.clock, fakes.facts);

    // The re-launched copy receives each trigger as one --trigger value.
    std::vector<std::string> received;
    const auto relaunch = watcher.RelaunchArgs();
    for (std::size_t i = 0; i + 1 < relaunch.size(); ++i) {
        if (relaunch[i] == "-t") {
            auto fields = trevlin::util::ReadCsvRecord(relaunch[i + 1]);
            Check(fields.has_value(), "a re-launch trigger value is no record");
            received.insert(received.end(), fields->begin(), fields->end());
        }
    }
    Check(received == args, "the re-launch arguments changed a trigger expression");

    auto again = trevlin::cmd::parseTriggers(fakes.platform, settings, received, process, period);
    Check(again.has_value(), "a trigger's own expression does not parse");
    Check(again->size() == args.size(), "a re-parsed trigger lost or added");
    for (std::size_t i = 0; i < args.size(); ++i) {
        Check((*again)[i]->ToArg() == args[i], "a re-parsed trigger has another expression");
        Check((*again)[i]->ToString() == descriptions[i], "a re-parsed trigger differs");
    }
    return 0;
}
