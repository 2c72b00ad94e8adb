// The hand-over of a watch to a detached copy of the program: the request the copy runs, its
// argument list, the names of its pid and log files and its launch.
#pragma once

#include <string>
#include <vector>

#include "processlocator/varnProcess.hpp"
#include "watcher/handOver.hpp"
#include "watcher/watchRequest.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::platform {
class Clock;
class Daemonizer;
class Directory;
}  // namespace trevlin::platform

namespace trevlin::cmd {

/// Returns the request a copy of the watch of spec runs: the spec's, with the check period as
/// fitted, the action as it runs here (Action::ToArg), the watched process's pid and no daemon
/// mode. When the selector is no pid, the copy finds its process itself: it gets the selector and
/// the action as written. process is the watched record; null while the watch waits.
[[nodiscard]] watcher::WatchRequest CopyRequest(const watcher::WatchSpec& spec,
                                                const processlocator::VarnProcess* process);

/// Returns the full argument list of a copy of the program that runs request, program name first
/// ("trevlin", "watch", then RequestArgs).
[[nodiscard]] std::vector<std::string> CopyArgs(const watcher::WatchRequest& request);

/// The hand-over through the platform's daemonizer. The copy's files are named
/// "watcher<PID>_<UTC stamp>.pid" and ".log" ("watcher_<stamp>" while the watch waits for its
/// runtime) in the work directory; the copy receives the work directory as an absolute path.
class DaemonHandOver final : public watcher::HandOver {
public:
    /// daemonizer and clock must outlive this object.
    DaemonHandOver(platform::Daemonizer& daemonizer, platform::Clock& clock);

    /// Logs "  Args: [...]", the options of CopyRequest.
    void ShowArgs(const watcher::WatchSpec& spec,
                  const processlocator::VarnProcess* process) override;
    /// Logs where the copy and its log file are once it has started; ends the process with
    /// "Unable to run as Daemon <reason>" when it cannot be launched.
    void Launch(const watcher::WatchSpec& spec, const processlocator::VarnProcess* process,
                const platform::Directory& workDir) override;

private:
    platform::Daemonizer& daemonizer;
    platform::Clock& clock;
};

}  // namespace trevlin::cmd
