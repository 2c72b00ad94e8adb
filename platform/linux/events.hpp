// The Linux event source: timerfd for the ticks, signalfd for the signals, poll to wait on both.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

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
    [[nodiscard]] util::Result<void> WaitOn(int handle, Readiness readiness,
                                            std::uint64_t owner) override;
    void Forget(int handle) override;
    /// The signal descriptor.
    [[nodiscard]] int WaitHandle() const override;

private:
    UniqueFd timer;
    UniqueFd signals;
    sigset_t previousMask{};
    bool subscribed = false;
    struct Waited {
        int Handle;
        Readiness Ready;
        std::uint64_t Owner;
    };
    /// The handles Next waits on beside the signals and the timer, in the order added.
    std::vector<Waited> waited;
    /// A stop signal taken by TakeStopRequests, for Next to hand out first.
    std::optional<Event> pendingStop;
};

}  // namespace trevlin::platform
