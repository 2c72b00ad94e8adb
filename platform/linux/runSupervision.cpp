// The deadline bookkeeping of one run; the runner reads the clock and sends the signals.
#include "platform/linux/runSupervision.hpp"

#include <algorithm>

namespace trevlin::platform {

RunSupervision::RunSupervision(const RunLimits& runLimits, Clock::time_point started)
    : limits(runLimits) {
    if (limits.TimeLimit.count() > 0) {
        limitAt = started + limits.TimeLimit;
    }
}

GroupSignal RunSupervision::terminate(RunEnding why, Clock::time_point now) {
    terminating = true;
    ending = why;
    killAt = now + limits.KillDelay;
    if (limits.KillDelay.count() <= 0) {
        // Nothing is expected to clean up: the kill comes at once, with nothing before it.
        killed = true;
        return GroupSignal::Kill;
    }
    return GroupSignal::Terminate;
}

GroupSignal RunSupervision::Advance(Clock::time_point now) {
    if (!leaderEnded && !terminating) {
        if (limitAt && now >= *limitAt) {
            return terminate(RunEnding::TimedOut, now);
        }
        if (graceEnd && now >= *graceEnd) {
            return terminate(RunEnding::Stopped, now);
        }
    }
    if (terminating && !killed && now >= *killAt) {
        killed = true;
        // Descendants that held the output open were only just killed: give their last output
        // the full drain.
        if (drainEnd) {
            drainEnd = std::max(*drainEnd, now + limits.Drain);
        }
        return GroupSignal::Kill;
    }
    return GroupSignal::None;
}

GroupSignal RunSupervision::StopRequested(int count, Clock::time_point now) {
    if (count <= 0 || !Listening()) {
        return GroupSignal::None;
    }
    stopRequests += count;
    if (stopRequests >= 2 || limits.StopGrace.count() <= 0) {
        return terminate(RunEnding::Stopped, now);
    }
    if (!graceEnd) {
        graceEnd = now + limits.StopGrace;
    }
    return GroupSignal::None;
}

GroupSignal RunSupervision::OutputRefused(Clock::time_point now) {
    if (leaderEnded || terminating) {
        return GroupSignal::None;
    }
    return terminate(RunEnding::Cut, now);
}

void RunSupervision::LeaderEnded(Clock::time_point now) {
    if (!leaderEnded) {
        leaderEnded = true;
        drainEnd = now + limits.Drain;
    }
}

bool RunSupervision::Finished(Clock::time_point now, bool outputOpen) {
    if (leaderEnded && !outputOpen) {
        return true;
    }
    // A group that is being ended gets its kill before its output is given up on.
    const bool draining = leaderEnded && (!terminating || killed);
    if (draining && now >= *drainEnd) {
        leftOpen = true;
        return true;
    }
    return false;
}

std::optional<RunSupervision::Clock::time_point> RunSupervision::NextDeadline() const {
    std::optional<Clock::time_point> earliest;
    const auto offer = [&earliest](std::optional<Clock::time_point> when) {
        if (when && (!earliest || *when < *earliest)) {
            earliest = when;
        }
    };
    if (!leaderEnded && !terminating) {
        offer(limitAt);
        offer(graceEnd);
    }
    if (terminating && !killed) {
        offer(killAt);
    }
    if (leaderEnded && (!terminating || killed)) {
        offer(drainEnd);
    }
    return earliest;
}

GroupSignal RunSupervision::Finish() {
    if (terminating && !killed) {
        killed = true;
        return GroupSignal::Kill;
    }
    return GroupSignal::None;
}

}  // namespace trevlin::platform
