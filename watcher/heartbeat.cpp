// The heartbeat line of a watch.
#include "watcher/heartbeat.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "util/log.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::watcher {

// Says at intervals that a watch is still alive. The loop calls Checked after each check; it
// compares the monotonic time with the last line said and, once the interval has passed, logs what
// HeartbeatLine makes of the tally.
std::string HeartbeatLine(const WatchTally& tally, const std::string& waitingFor) {
    std::string line = tally.Pid != 0 ? fmt::format("Still watching process {}", tally.Pid)
                                      : fmt::format("Still waiting for a runtime {}", waitingFor);
    line += fmt::format(": {} checks, {} firings", tally.Checks, tally.Firings);
    if (tally.LastFiring) {
        line += fmt::format(", last at {} UTC", util::FormatUTCDateTime(*tally.LastFiring));
    }
    return line;
}

Heartbeat::Heartbeat(platform::Clock& source, std::chrono::seconds interval, std::string waiting)
    : clock(source), every(interval), waitingFor(std::move(waiting)) {}

void Heartbeat::Checked(const WatchTally& tally,
                        const std::vector<std::unique_ptr<triggers::Trigger>>& /*triggers*/) {
    const auto now = clock.Monotonic();
    // The first check only starts the interval.
    if (!last) {
        last = now;
        return;
    }
    if (now - *last < every) {
        return;
    }
    // Counted from this check, not from when the line was due: with 60 s and a check at 75 s, the
    // next line comes at 135 s or later.
    last = now;
    util::log::Info("{}", HeartbeatLine(tally, waitingFor));
}

}  // namespace trevlin::watcher
