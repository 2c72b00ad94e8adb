// The finder of a followed runtime for `watch --follow`: the selector's quick look at the
// command lines, discovery for the runtime found, and the request's triggers built anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/context.hpp"
#include "watcher/follower.hpp"
#include "watcher/triggers/triggerKinds.hpp"
#include "watcher/watchRequest.hpp"

namespace trevlin::cmd {

/// Finds the runtime of request's selector on this machine through platform, which must outlive
/// it, and builds request's triggers for each process it finds (watcher::BuildTrigger, as
/// watcher::BuildWatch does, without fitting the check period again).
class RuntimeFollower final : public watcher::Follower {
public:
    RuntimeFollower(Platform& platform, watcher::WatchRequest request);

    [[nodiscard]] util::Result<std::vector<std::int32_t>> Candidates() override;
    [[nodiscard]] std::optional<processlocator::VarnProcess> Describe(std::int32_t pid) override;
    [[nodiscard]] util::Result<std::vector<std::unique_ptr<watcher::triggers::Trigger>>> Triggers(
        const processlocator::VarnProcess& process) override;

private:
    Platform& platform;
    watcher::WatchRequest request;
    watcher::triggers::TriggerFacilities facilities;
};

}  // namespace trevlin::cmd
