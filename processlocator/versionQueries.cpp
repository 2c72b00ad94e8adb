// The worker threads behind ConcurrentQueries.
#include "processlocator/versionQueries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace trevlin::processlocator::detail {
namespace {

// An exception must not leave a worker thread (that would end the process), so it becomes the
// query's failure, as a program that could not be run.
platform::RunOutcome runGuarded(const ConcurrentQueries::Query& query) {
    try {
        return query();
    } catch (const std::exception& e) {
        return platform::RunOutcome{
            "", util::Error{fmt::format("running the query failed: {}", e.what())}};
    }
}

}  // namespace

ConcurrentQueries::ConcurrentQueries(std::vector<Query> list, std::size_t maxAtOnce)
    : queries(std::move(list)), outcomes(queries.size()) {
    const std::size_t count = std::min(std::max<std::size_t>(maxAtOnce, 1), queries.size());
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to spare: the workers already started, or else the caller, run the rest.
            break;
        }
    }
}

ConcurrentQueries::~ConcurrentQueries() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Joins every worker; each ends after the run it is in, so no child is left unreaped.
    workers.clear();
}

const platform::RunOutcome& ConcurrentQueries::Outcome(std::size_t index) {
    std::unique_lock lock(mutex);
    while (!outcomes[index]) {
        if (workers.empty()) {
            lock.unlock();
            (void)runNext();
            lock.lock();
            continue;
        }
        ended.wait(lock);
    }
    // Once set, an outcome is never touched again, so the reference outlives the lock.
    return *outcomes[index];
}

bool ConcurrentQueries::runNext() {
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex);
        if (stopping || next == queries.size()) {
            return false;
        }
        index = next++;
    }
    platform::RunOutcome outcome = runGuarded(queries[index]);
    {
        std::lock_guard lock(mutex);
        outcomes[index] = std::move(outcome);
    }
    ended.notify_all();
    return true;
}

void ConcurrentQueries::work() {
    while (runNext()) {
    }
}

}  // namespace trevlin::processlocator::detail
