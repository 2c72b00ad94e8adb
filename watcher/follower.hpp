// What a watch that follows its runtime across restarts asks while it waits: which runtimes its
// selector names now, the description of the one it found, and triggers bound to that process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher {

/// The finder of a followed runtime. The watch loop asks it from its own thread only, at most
/// once per check period while no runtime is watched.
class Follower {
public:
    virtual ~Follower() = default;

    /// Returns the pids of the runtimes the selector names now, in process order, from a quick
    /// look that starts no program. Fails, saying why, when the selector cannot be read now (a
    /// pid file that is missing, holds no pid, or is no regular file); the error's Errno is
    /// ENOENT when the pid file is simply not there.
    [[nodiscard]] virtual util::Result<std::vector<std::int32_t>> Candidates() = 0;

    /// Returns the runtime pid as discovery describes it now; absent when discovery does not find
    /// it (it has ended or is no runtime). Blocks while discovery runs.
    [[nodiscard]] virtual std::optional<processlocator::VarnProcess> Describe(std::int32_t pid) = 0;

    /// Returns the watch's triggers built afresh for process, in the order given, the check
    /// period left as it is. The triggers refer to process, which must outlive them. Fails when
    /// the watch cannot work for process (a trigger that needs the runtime's user, say) or an
    /// expression can no longer be built.
    [[nodiscard]] virtual util::Result<std::vector<std::unique_ptr<triggers::Trigger>>> Triggers(
        const processlocator::VarnProcess& process) = 0;

    /// Returns a descriptor that becomes ready when process ends (a process descriptor), for the
    /// loop to follow the runtime at once rather than at the next check; nothing, by default,
    /// leaves that to the checks. The follower owns the descriptor and keeps it open until it is
    /// asked again or goes; the loop stops waiting on it before either.
    [[nodiscard]] virtual std::optional<int> EndDescriptor(
        const processlocator::VarnProcess& /*process*/) {
        return std::nullopt;
    }
};

}  // namespace trevlin::watcher
