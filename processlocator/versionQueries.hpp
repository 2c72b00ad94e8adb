// The "-version" queries of one discovery, run side by side on worker threads. Only the runs
// happen off the caller's thread; reading their outcomes, and any logging about them, stays with
// the caller, so what discovery logs comes in the same order however the runs interleave.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/commandRunner.hpp"

namespace trevlin::processlocator::detail {

/// The most queries that run at the same time.
constexpr std::size_t MaxQueriesAtOnce = 8;

/// A fixed list of queries that start as soon as the object is made, at most maxAtOnce at a time,
/// in list order. Not copyable or movable; the destructor waits for the runs that have started and
/// starts no new one.
class ConcurrentQueries {
public:
    /// One query: blocks until its program has ended and returns its outcome. Called on a worker
    /// thread, several at once, so what it uses must be safe to use from several threads.
    using Query = std::function<platform::RunOutcome()>;

    /// Starts the queries. When no worker thread can be started, the queries run one by one on
    /// the thread that asks for their outcomes instead.
    explicit ConcurrentQueries(std::vector<Query> queries,
                               std::size_t maxAtOnce = MaxQueriesAtOnce);
    ~ConcurrentQueries();
    ConcurrentQueries(const ConcurrentQueries&) = delete;
    ConcurrentQueries& operator=(const ConcurrentQueries&) = delete;

    /// Returns the outcome of query index (in the list given), blocking until it has ended. The
    /// reference stays valid for the object's lifetime. Call from one thread only.
    [[nodiscard]] const platform::RunOutcome& Outcome(std::size_t index);

private:
    /// Takes the next query not yet started and runs it; false when none is left.
    bool runNext();
    void work();

    std::vector<Query> queries;
    std::vector<std::optional<platform::RunOutcome>> outcomes;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t next = 0;               ///< the first query not yet started; guarded by mutex
    bool stopping = false;              ///< set by the destructor; guarded by mutex
    std::vector<std::jthread> workers;  ///< last, so they are joined before the rest goes
};

}  // namespace trevlin::processlocator::detail
