// The deadlines of one supervised run: the time limit, the grace after a stop request, the delay
// from terminate to kill and the drain of output after the program ended. Pure bookkeeping over a
// clock the caller reads: it decides what to send to the program's process group and when, and
// the runner does the sending, so every timeline can be tested without a child or a real clock.
#pragma once

#include <chrono>
#include <optional>

#include "platform/commandRunner.hpp"

namespace trevlin::platform {

/// The limits of one run, as the request gives them.
struct RunLimits {
    /// Zero: no time limit.
    std::chrono::milliseconds TimeLimit{0};
    std::chrono::milliseconds StopGrace{std::chrono::seconds(10)};
    /// From the terminate request to the kill; zero kills at once, without a terminate request.
    std::chrono::milliseconds KillDelay{std::chrono::seconds(5)};
    /// How long output from an ended program's descendants is still read.
    std::chrono::milliseconds Drain{std::chrono::seconds(1)};
};

/// What the process group is to be sent now.
enum class GroupSignal { None, Terminate, Kill };

/// The state of one run between its start and the end of reading. Each event method takes the
/// time it happened; Advance, called after every wake-up, answers what is due. Once the program
/// is being ended (time limit, stop), stop requests no longer change anything; once its leader has
/// ended, neither the time limit nor stop requests apply.
class RunSupervision {
public:
    using Clock = std::chrono::steady_clock;

    RunSupervision(const RunLimits& limits, Clock::time_point started);

    /// Returns what is due at now (the time limit or the grace passed, the kill delay ran out),
    /// at most one signal per call; call again until None.
    [[nodiscard]] GroupSignal Advance(Clock::time_point now);

    /// Stop requests arrived at now: the first starts the grace, a second ends the program at
    /// once. Returns the signal due because of them.
    [[nodiscard]] GroupSignal StopRequested(int count, Clock::time_point now);

    /// The sink took no more output at now: the program is ended at once, as after a second stop
    /// request, and the run ends Cut. Returns the signal due; None when the leader has ended or
    /// the program is being ended already (it ends as that decided).
    [[nodiscard]] GroupSignal OutputRefused(Clock::time_point now);

    /// The program itself (the group's leader) was seen to have ended at now.
    void LeaderEnded(Clock::time_point now);

    /// Whether reading can end now: the leader ended and the output is closed, or the drain of a
    /// leader that ended (and whose group got its kill, when it was being ended) ran out. In the
    /// second case OutputLeftOpen becomes true.
    [[nodiscard]] bool Finished(Clock::time_point now, bool outputOpen);

    /// The next moment something falls due, none when only events can change anything.
    [[nodiscard]] std::optional<Clock::time_point> NextDeadline() const;

    /// Whether stop requests still matter (the leader runs and is not being ended).
    [[nodiscard]] bool Listening() const { return !leaderEnded && !terminating; }
    /// Whether the leader has been seen to end.
    [[nodiscard]] bool LeaderHasEnded() const { return leaderEnded; }
    /// How the run ends, as far as the deadlines decide it: Ended unless they ended the program.
    [[nodiscard]] RunEnding Ending() const { return ending; }
    [[nodiscard]] bool OutputLeftOpen() const { return leftOpen; }
    /// Returns Kill when the group was asked to terminate but not yet killed: what is left of it
    /// gets the kill when reading ends early. Call once, at the end.
    [[nodiscard]] GroupSignal Finish();

private:
    GroupSignal terminate(RunEnding why, Clock::time_point now);

    RunLimits limits;
    std::optional<Clock::time_point> limitAt;
    std::optional<Clock::time_point> graceEnd;
    std::optional<Clock::time_point> killAt;
    std::optional<Clock::time_point> drainEnd;
    int stopRequests = 0;
    bool leaderEnded = false;
    bool terminating = false;
    bool killed = false;
    bool leftOpen = false;
    RunEnding ending = RunEnding::Ended;
};

}  // namespace trevlin::platform
