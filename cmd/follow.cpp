// The followed runtime's finder over the real (or a test's) platform.
#include "cmd/follow.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "processlocator/processlocator.hpp"

namespace trevlin::cmd {

RuntimeFollower::RuntimeFollower(Platform& platformFacilities, processlocator::Selector watched,
                                 TriggerSettings triggerSettings,
                                 std::vector<std::string> triggerExpressions)
    : platform(platformFacilities),
      selector(std::move(watched)),
      settings(std::move(triggerSettings)),
      expressions(std::move(triggerExpressions)) {}

util::Result<std::vector<std::int32_t>> RuntimeFollower::Candidates() {
    // Discovery runs a program per runtime: looked at every check period while waiting, the
    // command lines alone have to do until one runtime is found.
    return processlocator::SelectRuntimes(
        selector, processlocator::RuntimeCommandLines(platform.Processes), platform.Files,
        platform.Host.ExecutablePath().value_or(""));
}

std::optional<processlocator::VarnProcess> RuntimeFollower::Describe(std::int32_t pid) {
    auto runtimes = processlocator::DetectVarnProcesses(platform.Processes, platform.Host,
                                                        platform.Files, platform.Runner);
    if (!runtimes) {
        return std::nullopt;
    }
    for (processlocator::VarnProcess& runtime : *runtimes) {
        if (runtime.Pid == pid) {
            return std::move(runtime);
        }
    }
    return std::nullopt;
}

util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> RuntimeFollower::Triggers(
    const processlocator::VarnProcess& process) {
    std::vector<std::unique_ptr<watcher::Trigger>> triggers;
    for (const std::string& expression : expressions) {
        std::unique_ptr<watcher::Trigger> trigger;
        for (const std::string_view op : {">", "<", "="}) {
            trigger = checkOperator(platform, settings, op, expression, process);
            if (trigger) {
                break;
            }
        }
        if (!trigger) {
            return util::Fail(fmt::format("trigger '{}' can't be parsed", expression));
        }
        triggers.push_back(std::move(trigger));
    }
    return triggers;
}

}  // namespace trevlin::cmd
