// The Linux event source: timerfd for the ticks, signalfd for the signals, an epoll set for the
// watched descriptors, and poll to wait on the three.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "platform/events.hpp"
#include "platform/linux/fd.hpp"

namespace trevlin::platform {

/// Blocks the subscribed signals in the calling thread from Start to Stop, so they queue in the
/// kernel (one pending instance per kind) instead of running a handler; no code runs in signal
/// context. The program must be single-threaded while subscribed, or every other thread must
/// block the same signals. Children started meanwhile get a clean mask from the command runner.
/// The signal descriptor is also the stop descriptor that the command runner waits on.
class LinuxEventSource final : public EventSource {
public:
    LinuxEventSource() = default;
    LinuxEventSource(const LinuxEventSource&) = delete;
    LinuxEventSource& operator=(const LinuxEventSource&) = delete;
    ~LinuxEventSource() override;

    [[nodiscard]] util::Result<void> Start(std::chrono::seconds period) override;
    [[nodiscard]] util::Result<Event> Next() override;
    void Stop() override;
    [[nodiscard]] int TakeStopRequests() override;
    [[nodiscard]] bool StopPending() override;
    /// Polls the signal descriptor until the time has passed on the monotonic clock.
    [[nodiscard]] bool WaitUnlessStopped(std::chrono::milliseconds wait) override;
    /// Adds descriptor to an epoll set, edge-triggered, for input, urgent data, errors and
    /// hang-ups.
    [[nodiscard]] util::Result<void> Watch(int descriptor, std::uint64_t token) override;
    void Unwatch(std::uint64_t token) override;
    /// The signal descriptor.
    [[nodiscard]] int WaitHandle() const override;

private:
    UniqueFd timer;
    UniqueFd signals;
    sigset_t previousMask{};
    bool subscribed = false;
    /// A stop signal taken by TakeStopRequests, for Next to hand out first.
    std::optional<Event> pendingStop;
    /// The watched descriptors by token, in an epoll set made on first use and kept for the
    /// object's life.
    UniqueFd watchSet;
    std::map<std::uint64_t, int> watched;
    /// Tokens whose descriptors were found ready and not handed out yet, each once.
    std::deque<std::uint64_t> readyTokens;

    /// Moves what the epoll set reports into readyTokens. Fails when reading it fails.
    [[nodiscard]] util::Result<void> collectReady();
};

}  // namespace trevlin::platform
