// The heartbeat of a long watch (--heartbeat): a line in the log at an interval, so that a healthy
// watch says so where its operator looks.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "watcher/checkObserver.hpp"

namespace trevlin::platform {
class Clock;
}

namespace trevlin::watcher {

/// Returns the heartbeat line of tally: "Still watching process N: C checks, F firings", followed
/// by ", last at <UTC time> UTC" once an action has run; while a followed runtime is waited for,
/// "Still waiting for a runtime <waitingFor>: ..." with the same counts.
[[nodiscard]] std::string HeartbeatLine(const WatchTally& tally, const std::string& waitingFor);

/// Logs HeartbeatLine at info level at the first check after each interval (measured on the
/// monotonic clock from the first check it is told of), so never more often than the checks.
class Heartbeat final : public CheckObserver {
public:
    /// every: at least one second. waitingFor: the selector's description, for the line said
    /// while no runtime is watched. clock must outlive the heartbeat.
    Heartbeat(platform::Clock& clock, std::chrono::seconds every, std::string waitingFor);

    void Checked(const WatchTally& tally,
                 const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) override;

private:
    platform::Clock& clock;
    std::chrono::seconds every;
    std::string waitingFor;
    /// When the last line was said, or the first check was told of.
    std::optional<std::chrono::steady_clock::time_point> last;
};

}  // namespace trevlin::watcher
