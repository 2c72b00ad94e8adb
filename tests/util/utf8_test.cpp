// Characters of UTF-8 text: counting and lower-casing, with invalid bytes kept one by one.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace trevlin::util {
namespace {

TEST(Utf8, CountsCharactersAndEveryInvalidByteAsOne) {
    const struct {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"Action echo", 11},
        {"echo 日本語", 8},
        {"e\xCC\x81", 2},          // e and a combining accent
        {"\xF0\x9F\x98\x80!", 2},  // one four-byte character
        {"a\xFF"
         "b",
         3},                      // a byte no encoding starts with
        {"\xE6\x97", 2},          // a three-byte character cut short
        {"\xC0\xAF", 2},          // an overlong "/"
        {"\xED\xA0\x80", 3},      // a surrogate
        {"\xF4\x90\x80\x80", 4},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CharacterCount(c.text), c.count);
    }
}

TEST(Utf8, LowerCasesByTheUnicodeSimpleMappings) {
    const struct {
        std::string text;
        std::string lower;
    } cases[] = {
        {"4.2.2-RELEASE", "4.2.2-release"},
        {"4.2.2-RÉLEASE", "4.2.2-rélease"},
        {"ΣΟΦΊΑ", "σοφία"},
        {"ＡＢＣ", "ａｂｃ"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the first plane
        {"日本語 déjà", "日本語 déjà"},
        {"A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"},  // invalid bytes stay as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ToLower(c.text), c.lower);
    }
}

}  // namespace
}  // namespace trevlin::util
