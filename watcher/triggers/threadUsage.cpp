// The shares of a process's threads and the busiest-threads section.
#include "watcher/triggers/threadUsage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "util/text.hpp"

namespace trevlin::watcher::triggers {

ThreadInterval ShareThreads(const std::vector<platform::ThreadTime>& before,
                            const std::vector<platform::ThreadTime>& now,
                            std::chrono::nanoseconds wall) {
    std::unordered_map<std::int32_t, std::chrono::nanoseconds> earlier;
    earlier.reserve(before.size());
    for (const auto& thread : before) {
        // Assignment rather than insertion: if a thread id came up twice in before, the last entry
        // would win.
        earlier[thread.Tid] = thread.Cpu;
    }
    ThreadInterval out;
    out.Wall = wall;
    out.Threads.reserve(now.size());
    for (const auto& thread : now) {
        std::chrono::nanoseconds used = thread.Cpu;
        // A thread at 300 ms before and 800 ms now used 500 ms, which is 50% of a 1 s wall. One at
        // 300 ms before and 100 ms now fails the second test and keeps its whole 100 ms, so a
        // share never turns negative through the subtraction.
        if (const auto it = earlier.find(thread.Tid); it != earlier.end() && it->second <= used) {
            used -= it->second;
        }
        const double percent = wall.count() > 0 ? 100.0 * static_cast<double>(used.count()) /
                                                      static_cast<double>(wall.count())
                                                : 0.0;
        out.Threads.push_back({thread.Tid, thread.Name, percent});
    }
    std::sort(out.Threads.begin(), out.Threads.end(),
              [](const ThreadShare& a, const ThreadShare& b) {
                  // The thread id settles equal shares because std::sort does not keep the order
                  // of equal elements; without it, idle threads at 0% could change places between
                  // reports.
                  return a.Percent != b.Percent ? a.Percent > b.Percent : a.Tid < b.Tid;
              });
    return out;
}

std::string BusiestThreadsSection(const ThreadInterval& interval, std::size_t most) {
    const std::size_t shown = std::min(most, interval.Threads.size());
    std::size_t tidWidth = 0;
    std::size_t nidWidth = 0;
    // The first pass measures only the rows that will be printed, so a long id further down does
    // not widen the columns. Thread 41522 needs 5 characters for its id and 10 for "nid=0xa232".
    for (std::size_t i = 0; i < shown; ++i) {
        const auto tid = interval.Threads[i].Tid;
        tidWidth = std::max(tidWidth, fmt::formatted_size("{}", tid));
        nidWidth = std::max(nidWidth, fmt::formatted_size("nid=0x{:x}", tid));
    }
    std::string text =
        fmt::format("[trevlin] Busiest threads since the previous check ({:.1f} s):\n",
                    std::chrono::duration<double>(interval.Wall).count());
    for (std::size_t i = 0; i < shown; ++i) {
        const ThreadShare& thread = interval.Threads[i];
        // Any process may name its threads: the name is input and stays on its line.
        text += fmt::format("[trevlin]   {:>{}} {:<{}} {:>5.1f}%  {}\n", thread.Tid, tidWidth,
                            fmt::format("nid=0x{:x}", thread.Tid), nidWidth, thread.Percent,
                            util::EscapeControls(thread.Name));
    }
    return text;
}

util::Result<std::optional<ThreadInterval>> ThreadSampler::Sample(std::int32_t pid) {
    auto threads = facts.ThreadTimes(pid);
    if (!threads) {
        return tl::unexpected(threads.error());
    }
    // The clock is read after the thread times at every sample, so the wall time between two
    // readings spans the same points as the processor times.
    reading now{pid, std::move(*threads), clock.Monotonic()};
    std::optional<ThreadInterval> interval;
    if (previous && previous->pid == pid) {
        interval = ShareThreads(previous->threads, now.threads, now.wall - previous->wall);
    }
    // Replaced only here, after ShareThreads has used the old reading and after the early return
    // for a failed one. A new pid also ends up here, with interval still empty.
    previous = std::move(now);
    return interval;
}

}  // namespace trevlin::watcher::triggers
