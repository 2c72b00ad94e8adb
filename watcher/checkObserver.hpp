// What a running watch tells those who follow it from outside the loop (the metrics file, the
// heartbeat line): the tally of the watch after each check, and its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher {

/// What a watch has done since it started.
struct WatchTally {
    /// The watched process; 0 while a followed runtime is waited for.
    std::int32_t Pid = 0;
    /// The checks at which the triggers were asked.
    std::int64_t Checks = 0;
    /// The actions run (the occurrences of the watch).
    std::int64_t Firings = 0;
    /// Per trigger, in the watch's order: the actions it ran.
    std::vector<std::int64_t> FiringsOf{};
    /// The actions that did not end with status 0 (failed to start, failed, timed out or were
    /// stopped).
    std::int64_t ActionsFailed = 0;
    /// The check at which the last action ran; absent before the first.
    std::optional<std::chrono::system_clock::time_point> LastFiring{};
    /// The followed runtime's later processes: each process watched after the first.
    std::int64_t Restarts = 0;
};

/// Told by the watch loop, on its thread, after each check and once at its end. An observer must
/// not block for long: the next check waits for it. It never ends the watch.
class CheckObserver {
public:
    virtual ~CheckObserver() = default;
    /// Called after each tick of the loop (also while a followed runtime is waited for), with
    /// the triggers as they were last asked.
    virtual void Checked(const WatchTally& tally,
                         const std::vector<std::unique_ptr<triggers::Trigger>>& triggers) = 0;
    /// Called once when the loop ends, whichever way (not on a fatal end).
    virtual void Ended(const WatchTally& /*tally*/,
                       const std::vector<std::unique_ptr<triggers::Trigger>>& /*triggers*/) {}
};

}  // namespace trevlin::watcher
