// What a watch asks of the command line it came from: the options that would start a copy of it,
// shown before it runs, and the launch of a detached copy in daemon mode. The watch command gives
// it (cmd/daemon), so that the watch itself never spells an option.
#pragma once

#include "processlocator/varnProcess.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::platform {
class Directory;
}  // namespace trevlin::platform

namespace trevlin::watcher {

class HandOver {
public:
    virtual ~HandOver() = default;

    /// Logs, as the last line of the watch's summary, the options a copy of this watch would be
    /// started with. process is the watched record; null while the watch waits for its runtime.
    virtual void ShowArgs(const WatchSpec& spec, const processlocator::VarnProcess* process) = 0;

    /// Launches a detached copy of the program that runs the watch of spec, its pid and log files
    /// created in workDir, the work directory as the watch opened it. process is as for ShowArgs.
    /// Returns once the copy has started; a copy that cannot be launched ends this process
    /// through the fatal log.
    virtual void Launch(const WatchSpec& spec, const processlocator::VarnProcess* process,
                        const platform::Directory& workDir) = 0;
};

}  // namespace trevlin::watcher
