// The followed runtime's finder over the real (or a test's) platform.
#include "cmd/follow.hpp"

#include <chrono>
#include <utility>

#include "platform/events.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "processlocator/processlocator.hpp"
#include "processlocator/selector.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::cmd {

RuntimeFollower::RuntimeFollower(Platform& platformFacilities, watcher::WatchRequest watched)
    : platform(platformFacilities),
      request(std::move(watched)),
      facilities{platform.Processes, platform.Runner, platform.Clock, platform.Files} {}

util::Result<std::vector<std::int32_t>> RuntimeFollower::Candidates() {
    // Discovery runs a program per runtime: looked at every check period while waiting, the
    // command lines alone have to do until one runtime is found.
    return processlocator::SelectRuntimes(
        request.Select, processlocator::RuntimeCommandLines(platform.Processes), platform.Files,
        platform.Processes, platform.Host.ExecutablePath().value_or(""));
}

std::optional<processlocator::VarnProcess> RuntimeFollower::Describe(std::int32_t pid) {
    // Only the process found is described: others' runtimes, and what their homes hold, cannot
    // slow down the watch's return to work, and a stop signal ends the version query at once.
    return processlocator::DescribeVarnProcess(platform.Processes, platform.Host, platform.Files,
                                               platform.Runner, pid, &platform.Events);
}

util::Result<std::vector<std::unique_ptr<watcher::triggers::Trigger>>> RuntimeFollower::Triggers(
    const processlocator::VarnProcess& process) {
    // The first runtime found decides whose later ones may be watched.
    if (request.Select.User.empty()) {
        request.Select.User = processlocator::UserOf(platform.Processes, process);
    }
    // What the start checked for the runtime found then, a runtime found later must meet too.
    if (auto works = watcher::CheckRequestCanWork(request, process, facilities); !works) {
        return tl::unexpected(works.error());
    }
    const watcher::triggers::TriggerBinding binding{
        .Process = process,
        .WorkDir = request.WorkDir,
        .TimeLimit = std::chrono::seconds(request.Timeout),
        .Facilities = facilities};
    std::vector<std::unique_ptr<watcher::triggers::Trigger>> triggers;
    for (const watcher::TriggerSpec& spec : request.Triggers) {
        auto built = watcher::triggers::BuildTrigger(spec, binding);
        if (!built) {
            return tl::unexpected(built.error());
        }
        triggers.push_back(std::move(*built));
    }
    return triggers;
}

}  // namespace trevlin::cmd
