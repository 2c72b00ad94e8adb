// The busiest threads of a process between two readings of its threads' processor times: the
// shares that the threadcpu trigger compares and that the busiest-threads section of a report
// lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::watcher::triggers {

/// One thread's use of the processor over an interval.
struct ThreadShare {
    std::int32_t Tid = 0;
    /// As the kernel keeps it, not escaped.
    std::string Name;
    /// Of one core: 100 is a thread that ran the whole interval.
    double Percent = 0;

    bool operator==(const ThreadShare&) const = default;
};

/// The shares of every thread between two readings.
struct ThreadInterval {
    /// The monotonic time between the readings.
    std::chrono::nanoseconds Wall{0};
    /// Busiest first; equal shares in ascending thread id.
    std::vector<ThreadShare> Threads;
};

/// Returns each thread of now with its share over wall: the time it used since before, or all of
/// its time when before does not hold it (it started in the interval) or held more (its id was
/// reused). Threads that ended in the interval are not listed. A wall of zero or less gives 0 for
/// every thread.
[[nodiscard]] ThreadInterval ShareThreads(const std::vector<platform::ThreadTime>& before,
                                          const std::vector<platform::ThreadTime>& now,
                                          std::chrono::nanoseconds wall);

/// Returns the report section of the first most threads of interval:
///
///     [trevlin] Busiest threads since the previous check (1.0 s):
///     [trevlin]   41522 nid=0xa232  99.8%  busy-0
///
/// one line per thread: its id in decimal and in lower-case hex as a thread dump's nid shows it,
/// its share of one core and its name with control characters escaped. Every line ends with a
/// line break.
[[nodiscard]] std::string BusiestThreadsSection(const ThreadInterval& interval, std::size_t most);

/// Reads the threads of one process at each Sample and hands out the shares since the previous
/// reading. Single-threaded; the facilities must outlive it.
class ThreadSampler {
public:
    ThreadSampler(platform::ProcessFacts& processFacts, platform::Clock& monotonicClock)
        : facts(processFacts), clock(monotonicClock) {}

    /// Reads the threads of pid now. Returns the shares since the previous successful reading of
    /// the same pid, or nothing when there is none (the first reading, or a new pid): this
    /// reading is then the baseline. Fails when the threads cannot be read; the baseline stays.
    [[nodiscard]] util::Result<std::optional<ThreadInterval>> Sample(std::int32_t pid);

    /// Forgets the baseline.
    void Reset() { previous.reset(); }

private:
    struct reading {
        std::int32_t pid;
        std::vector<platform::ThreadTime> threads;
        std::chrono::steady_clock::time_point wall;
    };
    platform::ProcessFacts& facts;
    platform::Clock& clock;
    std::optional<reading> previous;
};

}  // namespace trevlin::watcher::triggers
