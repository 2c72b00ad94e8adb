/*
 * Checks the text form in which metrics are exposed, from its parts to the whole. Escaping of
 * label values and help texts and the writing of numbers are tested alone first, then a list of
 * families is formatted and compared with the complete expected text. That last test goes through
 * the same escapes and numbers again, so a broken part usually shows up in both places.
 */
#include "util/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace trevlin::util {
namespace {

// Both forms escape the backslash and the line feed, but only label values escape the double
// quote, since they stand between quotes. Bytes that are not valid UTF-8, whether stray or a
// cut-off sequence, become U+FFFD, the bytes EF BF BD.
TEST(Exposition, LabelValuesAndHelpEscapeWhatTheFormatAsks) {
    const struct {
        std::string name;
        std::string text;
        std::string label;  // between the double quotes
        std::string help;
    } cases[] = {
        {"plain", "cpu>80", "cpu>80", "cpu>80"},
        {"backslash", R"(script=a\b)", R"(script=a\\b)", R"(script=a\\b)"},
        {"double quote", R"(script=echo "x")", R"(script=echo \"x\")", R"(script=echo "x")"},
        {"line feed", "a\nb", R"(a\nb)", R"(a\nb)"},
        {"all at once", "\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
        {"a tab and a carriage return stay", "a\tb\rc", "a\tb\rc", "a\tb\rc"},
        {"UTF-8 stays", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"a stray byte", "a\xFFz", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
        {"a truncated sequence", "a\xC3", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeLabelValue(c.text), c.label);
        EXPECT_EQ(EscapeHelp(c.text), c.help);
    }
}

// A value is written with no more digits than it needs, yet without losing any: 93.4 stays "93.4"
// and 1766000000.25 keeps its fraction.
TEST(Exposition, SampleValuesReadBackExactly) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {4242, "4242"},
        {93.4, "93.4"},
        {-2.5, "-2.5"},
        {1766000000.25, "1766000000.25"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing texts also works for NaN, which is unequal even to itself.
        EXPECT_EQ(FormatSampleValue(c.value), c.text);
    }
}

TEST(Exposition, FamiliesHaveTheirHelpAndTypeBeforeTheirSamples) {
    // The first family has a sample without labels, which is written without braces. The last has
    // no samples at all and still gets its HELP and TYPE lines.
    const std::vector<MetricFamily> families = {
        {"trevlin_up", "Whether it runs.", "gauge", {{{}, 1}}},
        {"trevlin_check_value",
         "Figures\\ at the last check.",
         "gauge",
         {{{{"trigger", "cpu>80"}, {"kind", "cpu"}}, 12.5},
          {{{"trigger", "script=x \"y\""}, {"kind", "script"}}, 0}}},
        {"trevlin_empty_total", "None yet.", "counter", {}},
    };
    // The four backslashes in this literal are two in the output, the escaped form of the single
    // one in the help text. Families, samples and labels keep the order in which they were given.
    EXPECT_EQ(FormatExposition(families),
              "# HELP trevlin_up Whether it runs.\n"
              "# TYPE trevlin_up gauge\n"
              "trevlin_up 1\n"
              "# HELP trevlin_check_value Figures\\\\ at the last check.\n"
              "# TYPE trevlin_check_value gauge\n"
              "trevlin_check_value{trigger=\"cpu>80\",kind=\"cpu\"} 12.5\n"
              "trevlin_check_value{trigger=\"script=x \\\"y\\\"\",kind=\"script\"} 0\n"
              "# HELP trevlin_empty_total None yet.\n"
              "# TYPE trevlin_empty_total counter\n");
    EXPECT_EQ(FormatExposition({}), "");
}

}  // namespace
}  // namespace trevlin::util
