// The operators of the threshold triggers: parsed once, written back, and compared.
#include "watcher/triggers/comparison.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace trevlin::watcher::triggers {
namespace {

// Pins down the three operators that threshold triggers share and what each means at its limit.
// ParseComparison turns text into a Comparison, Symbol turns it back, and Holds applies it to a
// value and a limit. The limit itself never satisfies Above or Below. Holds is tried with doubles
// and with 64-bit integers, because the two need different care: one has NaN, the other has values
// a double cannot tell apart.
TEST(Comparison, ParsesOnlyTheThreeOperatorsAndWritesThemBack) {
    const struct {
        std::string text;
        std::optional<Comparison> parsed;
        bool strict;
    } cases[] = {
        {">", Comparison::Above, true},  {"<", Comparison::Below, true},
        {"=", Comparison::Equal, false}, {"", std::nullopt, false},
        {">=", std::nullopt, false},     {"==", std::nullopt, false},
        {" >", std::nullopt, false},     {"!=", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The quotes make the empty text and the leading space visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        const auto parsed = ParseComparison(c.text);
        EXPECT_EQ(parsed, c.parsed);
        // For refused texts there is no operator to write back, and the strict column is not read.
        if (parsed) {
            EXPECT_EQ(Symbol(*parsed), c.text);
            EXPECT_EQ(IsStrict(*parsed), c.strict);
        }
    }
}

TEST(Comparison, HoldsStrictlyForIntegersAndFigures) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // NaN compares false with everything, so a figure that could not be computed fires neither
    // above nor below its limit.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Comparison comparison;
        double value;
        double limit;
        bool holds;
    } figures[] = {
        {Comparison::Above, 80.0001, 80, true}, {Comparison::Above, 80, 80, false},
        {Comparison::Below, 79.9999, 80, true}, {Comparison::Below, 80, 80, false},
        {Comparison::Equal, 80, 80, true},      {Comparison::Equal, 80.5, 80, false},
        {Comparison::Above, nan, 0.9, false},   {Comparison::Below, nan, 0.9, false},
    };
    for (const auto& c : figures) {
        SCOPED_TRACE(std::string(Symbol(c.comparison)) + " " + std::to_string(c.value) + " " +
                     std::to_string(c.limit));
        EXPECT_EQ(Holds(c.comparison, c.value, c.limit), c.holds);
    }
    const struct {
        Comparison comparison;
        std::int64_t value;
        std::int64_t limit;
        bool holds;
    } counts[] = {
        {Comparison::Above, 501, 500, true},     {Comparison::Above, 500, 500, false},
        {Comparison::Below, 0, 1, true},         {Comparison::Below, 0, 0, false},
        {Comparison::Above, max, max - 1, true},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(std::string(Symbol(c.comparison)) + " " + std::to_string(c.value) + " " +
                     std::to_string(c.limit));
        EXPECT_EQ(Holds(c.comparison, c.value, c.limit), c.holds);
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers
