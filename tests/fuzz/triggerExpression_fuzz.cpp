// Fuzz target for trigger expressions. Any list must give specs or the error naming one of its
// expressions, without a crash; every spec must build a trigger whose expression is the spec's
// own written form; and every spec must come back equal after the trip a daemon re-launch makes:
// the request's arguments, each trigger quoted into a --trigger value, read as a comma-separated
// record and parsed again.
//
// Input: up to four expressions separated by line breaks.
//
// fuzz-sources: watcher/triggers/trigger*.cpp watcher/watchRequest.cpp watcher/action.cpp
// fuzz-sources: watcher/triggers/jvm/jstat.cpp
// fuzz-sources: watcher/triggers/sameUser.cpp watcher/triggers/jvm/perfData.cpp
// fuzz-sources: processlocator/varnProcess.cpp platform/commandRunner.cpp util/cron.cpp
// fuzz-sources: util/csv.cpp util/log.cpp util/text.cpp util/result.cpp util/timeFormat.cpp
// fuzz-sources: tests/fakes/processFacts.cpp platform/linux/files.cpp platform/linux/fd.cpp
// fuzz-sources: platform/linux/host.cpp platform/files.cpp watcher/watchContext.cpp util/utf8.cpp
// fuzz-sources: watcher/triggers/comparison.cpp platform/linux/treeView.cpp
// fuzz-sources: platform/linux/checkedOpen.cpp platform/linux/walkedRead.cpp
// fuzz-sources: watcher/triggers/jvm/perfDataSwitch.cpp watcher/triggers/threadUsage.cpp
// fuzz-sources: watcher/triggers/jvm/runtimeCounters.cpp watcher/triggers/jvm/perfDataSource.cpp
// fuzz-sources: processlocator/selector.cpp cmd/watchArgs.cpp
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/watchArgs.hpp"
#include "platform/linux/files.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/fakes/scriptedRunner.hpp"
#include "tests/fuzz/fuzzCheck.hpp"
#include "util/csv.hpp"
#include "util/log.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchRequest.hpp"

using trevlin::fuzz::Check;

namespace {

// The facilities are fakes: building triggers never measures or runs anything.
struct Fakes {
    trevlin::fakes::FakeProcessFacts facts;
    trevlin::fakes::ScriptedRunner runner;
    trevlin::fakes::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)}};
    trevlin::platform::LinuxFiles files;
    trevlin::watcher::triggers::TriggerFacilities facilities{facts, runner, clock, files};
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
    const trevlin::watcher::triggers::TriggerBinding binding{.Process = process,
                                                             .Facilities = fakes.facilities};

    trevlin::watcher::WatchRequest request;
    request.Select.Pid = process.Pid;
    request.Action = "jcmd 4242 Thread.print";
    for (const std::string& expression : expressions) {
        auto spec = trevlin::watcher::ParseTrigger(expression);
        if (!spec) {
            Check(spec.error().Message.starts_with("trigger '" + expression + "' can't be parsed"),
                  "a failure that does not name its expression");
            return 0;
        }
        auto trigger = trevlin::watcher::triggers::BuildTrigger(*spec, binding);
        Check(trigger.has_value(), "a parsed trigger does not build");
        Check((*trigger)->ToArg() == trevlin::watcher::TriggerArg(*spec),
              "a built trigger has another expression than its spec");
        request.Triggers.push_back(std::move(*spec));
    }

    // The re-launched copy receives each trigger as one --trigger value.
    std::vector<std::string> received;
    const auto args = trevlin::cmd::RequestArgs(request);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-t") {
            auto fields = trevlin::util::ReadCsvRecord(args[i + 1]);
            Check(fields.has_value(), "a re-launch trigger value is no record");
            received.insert(received.end(), fields->begin(), fields->end());
        }
    }
    Check(received.size() == request.Triggers.size(), "a re-launch trigger lost or added");
    for (std::size_t i = 0; i < received.size(); ++i) {
        auto again = trevlin::watcher::ParseTrigger(received[i]);
        Check(again.has_value(), "a trigger's own expression does not parse");
        Check(*again == request.Triggers[i], "a re-parsed trigger differs");
    }
    return 0;
}
