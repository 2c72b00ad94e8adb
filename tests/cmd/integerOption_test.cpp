/*
 * Checks ParseIntegerOption from text to 64-bit value under caller-given bounds. One table covers
 * the accepted notations, the other pairs refused texts with their exact error, which tells bad
 * syntax from a value out of range.
 */
#include "cmd/integerOption.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace trevlin::cmd {
namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// The 32-bit limits are held as 64-bit values because the bounds are passed in that width.
constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

// The prefix picks the base: "010" is 8 in octal, "0x1F" is 31 in hexadecimal. An underscore may
// stand between digits or after the prefix. The lowest value is accepted in decimal and in
// hexadecimal, although its magnitude, 9223372036854775808, is one more than a positive result can
// hold.
TEST(ParseIntegerOption, ReadsEveryNotation) {
    const struct {
        std::string_view text;
        std::int64_t value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"+42", 42},
        {"-1", -1},
        {"010", 8},  // a leading zero means octal
        {"0o17", 15},
        {"0O17", 15},
        {"0x1F", 31},
        {"0Xff", 255},
        {"-0x10", -16},
        {"0b101", 5},
        {"1_000_000", 1000000},
        {"0x_ff", 255},  // the prefix counts as a digit
        {"0_7", 7},
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"-0x8000000000000000", int64Min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = ParseIntegerOption(c.text, int64Min, int64Max);
        // Ends the test with the parser's message before the value is read from a failed result.
        ASSERT_TRUE(value.has_value()) << value.error().Message;
        EXPECT_EQ(*value, c.value);
    }
}

// "08" is bad syntax because the leading zero selects octal, which has no digit 8. A prefix needs
// digits after it, and an underscore can't come first, last or twice in a row. Both errors quote
// the input as given, including its spaces.
TEST(ParseIntegerOption, RejectsBadSyntaxAndOutOfRange) {
    const struct {
        std::string_view text;
        std::int64_t min;
        std::int64_t max;
        std::string_view message;
    } cases[] = {
        {"", int64Min, int64Max, R"(parsing "": invalid syntax)"},
        {"-", int64Min, int64Max, R"(parsing "-": invalid syntax)"},
        {"abc", int64Min, int64Max, R"(parsing "abc": invalid syntax)"},
        {"12a", int64Min, int64Max, R"(parsing "12a": invalid syntax)"},
        {" 1", int64Min, int64Max, R"(parsing " 1": invalid syntax)"},
        {"1.5", int64Min, int64Max, R"(parsing "1.5": invalid syntax)"},
        {"08", int64Min, int64Max, R"(parsing "08": invalid syntax)"},
        {"0x", int64Min, int64Max, R"(parsing "0x": invalid syntax)"},
        {"0b2", int64Min, int64Max, R"(parsing "0b2": invalid syntax)"},
        {"--1", int64Min, int64Max, R"(parsing "--1": invalid syntax)"},
        {"_1", int64Min, int64Max, R"(parsing "_1": invalid syntax)"},
        {"1_", int64Min, int64Max, R"(parsing "1_": invalid syntax)"},
        {"1__0", int64Min, int64Max, R"(parsing "1__0": invalid syntax)"},
        {"9223372036854775808", int64Min, int64Max,
         R"(parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", int64Min, int64Max,
         R"(parsing "-9223372036854775809": value out of range)"},
        {"99999999999999999999999", int64Min, int64Max,
         R"(parsing "99999999999999999999999": value out of range)"},
        {"2147483648", int32Min, int32Max, R"(parsing "2147483648": value out of range)"},
        {"-2147483649", int32Min, int32Max, R"(parsing "-2147483649": value out of range)"},
    };
    // A number too large for 64 bits and one that merely exceeds the caller's bounds give the same
    // message: 2147483648 fits 64 bits but is one above the 32-bit maximum.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = ParseIntegerOption(c.text, c.min, c.max);
        ASSERT_FALSE(value.has_value()) << *value;
        EXPECT_EQ(value.error().Message, c.message);
    }
    // Both bounds are inclusive: the limits themselves pass, while the table above refuses their
    // outer neighbours.
    EXPECT_EQ(ParseIntegerOption("2147483647", int32Min, int32Max).value(), int32Max);
    EXPECT_EQ(ParseIntegerOption("-2147483648", int32Min, int32Max).value(), int32Min);
}

}  // namespace
}  // namespace trevlin::cmd
