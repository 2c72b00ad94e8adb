// Semantic version parsing and precedence, as tables.
#include "util/semver.hpp"

#include <gtest/gtest.h>

namespace trevlin::util {
namespace {

// Drives ParseSemVer and ComparePrecedence with tables of texts. One test checks the three numbers
// and the identifier lists of accepted texts, the next that malformed texts give an error with a
// message, and the last that parsed pairs compare as stated. The ordering test builds on the
// parser, so a parsing fault can show up there too.
TEST(SemVer, ParsesValidVersions) {
    struct Case {
        const char* text;
        // The largest 64-bit value, 18446744073709551615, must still parse; one more, in the table
        // of rejected texts, must give an error and not wrap to 0.
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    const Case cases[] = {
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.2.3", 1, 2, 3, {}, {}},
        {"10.20.30", 10, 20, 30, {}, {}},
        {"1.2.0-beta", 1, 2, 0, {"beta"}, {}},
        {"1.0.0-alpha.0.x-y", 1, 0, 0, {"alpha", "0", "x-y"}, {}},
        {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
        {"1.0.0+001.sha-5114f85", 1, 0, 0, {}, {"001", "sha-5114f85"}},
        {"1.0.0-rc.1+build.1", 1, 0, 0, {"rc", "1"}, {"build", "1"}},
        {"1.0.0--", 1, 0, 0, {"-"}, {}},
        {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = ParseSemVer(c.text);
        // A failed ASSERT leaves the test at once, so v is not dereferenced without a value; the
        // rows after it do not run.
        ASSERT_TRUE(v) << v.error().Message;
        EXPECT_EQ(v->Major, c.major);
        EXPECT_EQ(v->Minor, c.minor);
        EXPECT_EQ(v->Patch, c.patch);
        EXPECT_EQ(v->PreRelease, c.pre);
        EXPECT_EQ(v->Build, c.build);
    }
}

TEST(SemVer, RejectsInvalidVersions) {
    const char* cases[] = {
        "",           "v1.2.0",    "V1.2.0", "1.2",        "1",
        "1.2.3.4",    "01.2.3",    "1.02.3", "1.2.03",     "1.2.3-01",
        "1.2.3-a.01", "1.2.3-",    "1.2.3+", "1.2.3-a..b", "1.2.3+a..b",
        "1.2.3-a_b",  "1.2.3+a b", " 1.2.3", "1.2.3 ",     "1..3",
        "1.2.-3",     "a.b.c",     "-1.2.3", "1.2.3.-a",   "18446744073709551616.0.0",
        "+1.2.3",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto v = ParseSemVer(text);
        EXPECT_FALSE(v);
        if (!v) {
            EXPECT_FALSE(v.error().Message.empty());
        }
    }
}

// Numeric identifiers compare as numbers: 2 < 11, although the text "11" sorts before "2". The
// pair of 20 and 21 digits does not fit 64 bits, so its order cannot come from converting to
// std::uint64_t.
TEST(SemVer, OrdersByPrecedence) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.0.0", "2.0.0"},
        {"2.0.0", "2.1.0"},
        {"2.1.0", "2.1.1"},
        {"1.9.0", "1.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-9", "1.0.0-10"},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
        {"1.0.0-Z", "1.0.0-a"},
        {"1.2.0-beta", "1.2.0"},
        {"1.1.0", "1.2.0-beta"},
    };
    for (const auto& [lo, hi] : ascending) {
        SCOPED_TRACE(std::string(lo) + " < " + hi);
        const auto a = ParseSemVer(lo);
        const auto b = ParseSemVer(hi);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(ComparePrecedence(*a, *b), std::strong_ordering::less);
        // The swapped call catches a comparison that answers less whatever the order of its
        // arguments.
        EXPECT_EQ(ComparePrecedence(*b, *a), std::strong_ordering::greater);
    }
    // Build metadata has no part in precedence, so +a and +b compare equal.
    const std::pair<const char*, const char*> same[] = {
        {"1.2.0", "1.2.0"},
        {"1.2.0+a", "1.2.0+b"},
        {"1.2.0-rc.1+x", "1.2.0-rc.1"},
    };
    for (const auto& [x, y] : same) {
        SCOPED_TRACE(std::string(x) + " == " + y);
        EXPECT_EQ(ComparePrecedence(*ParseSemVer(x), *ParseSemVer(y)), std::strong_ordering::equal);
    }
}

}  // namespace
}  // namespace trevlin::util
