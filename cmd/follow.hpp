// The finder of a followed runtime for `watch --follow`: the selector's quick look at the
// command lines, discovery for the runtime found, and the trigger expressions built anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/common.hpp"
#include "cmd/context.hpp"
#include "processlocator/selector.hpp"
#include "watcher/follower.hpp"

namespace trevlin::cmd {

/// Finds the runtime of selector on this machine through platform, which must outlive it, and
/// builds the triggers of expressions (as parseTriggers does, without fitting the check period
/// again) with settings for each process it finds.
class RuntimeFollower final : public watcher::Follower {
public:
    RuntimeFollower(Platform& platform, processlocator::Selector selector, TriggerSettings settings,
                    std::vector<std::string> expressions);

    [[nodiscard]] util::Result<std::vector<std::int32_t>> Candidates() override;
    [[nodiscard]] std::optional<processlocator::VarnProcess> Describe(std::int32_t pid) override;
    [[nodiscard]] util::Result<std::vector<std::unique_ptr<watcher::Trigger>>> Triggers(
        const processlocator::VarnProcess& process) override;

private:
    Platform& platform;
    processlocator::Selector selector;
    TriggerSettings settings;
    std::vector<std::string> expressions;
};

}  // namespace trevlin::cmd
