// The side-by-side queries of discovery: how many run at once, which outcome belongs to which
// query, and what becomes of a query that throws.
#include "processlocator/versionQueries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/fakes/gate.hpp"

namespace trevlin::processlocator::detail {
namespace {

using fakes::Gate;

TEST(ConcurrentQueries, RunsUpToTheLimitAtOnceAndHandsEachOutcomeToItsQuery) {
    const struct {
        std::size_t queries;
        std::size_t limit;
        std::size_t peak;
    } cases[] = {
        {1, 8, 1}, {4, 8, 4}, {8, 8, 8}, {13, 8, 8}, {5, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} queries, at most {} at once", c.queries, c.limit));
        Gate gate(c.peak);
        std::vector<ConcurrentQueries::Query> queries;
        for (std::size_t i = 0; i < c.queries; ++i) {
            queries.emplace_back([&gate, i] { return gate.Pass("query " + std::to_string(i)); });
        }
        ConcurrentQueries running(std::move(queries), c.limit);
        // Asked for in reverse: each outcome still belongs to its own query.
        for (std::size_t i = c.queries; i-- > 0;) {
            EXPECT_EQ(running.Outcome(i).Output, "query " + std::to_string(i));
            EXPECT_FALSE(running.Outcome(i).Failure);
        }
        EXPECT_EQ(gate.Peak(), c.peak);
    }
}

TEST(ConcurrentQueries, AThrowingQueryFailsAloneAndEndsNothingElse) {
    std::vector<ConcurrentQueries::Query> queries;
    queries.emplace_back([]() -> platform::RunOutcome { throw std::runtime_error("no memory"); });
    queries.emplace_back([] { return platform::RunOutcome{"fine", std::nullopt}; });
    ConcurrentQueries running(std::move(queries));
    ASSERT_TRUE(running.Outcome(0).Failure);
    EXPECT_EQ(running.Outcome(0).Failure->Message, "running the query failed: no memory");
    EXPECT_EQ(running.Outcome(1).Output, "fine");
}

}  // namespace
}  // namespace trevlin::processlocator::detail
