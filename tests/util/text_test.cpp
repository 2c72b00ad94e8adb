// Text helpers: command lines split before their placeholders are filled, other users' texts
// made safe to print, and ASCII case folding.
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace trevlin::util {
namespace {

using Words = std::vector<std::string>;

TEST(SplitAndFillPlaceholders, KeepsAValueWithWhitespaceInOneWord) {
    const struct {
        std::string text;
        std::string workDir;
        Words words;
    } cases[] = {
        {"ls -d <WORKDIR>", "/tmp/my dir", {"ls", "-d", "/tmp/my dir"}},
        {"tool --out=<WORKDIR>/<PID>.txt <PID>",
         "a\tb\nc",
         {"tool", "--out=a\tb\nc/4242.txt", "4242"}},
        {"<WORKDIR>/run.sh  x ", " lead", {" lead/run.sh", "x", ""}},
        {" echo <WORKDIR>", "d d", {"", "echo", "d d"}},
        // A work directory that holds a placeholder is not filled again.
        {"echo <WORKDIR>", "<PID> <WORKDIR>", {"echo", "<PID> <WORKDIR>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitAndFillPlaceholders(c.text, "4242", c.workDir), c.words);
    }
}

TEST(SplitAndFillPlaceholders, CountsTheFirstHundredOfEachOverTheWholeLine) {
    std::string text;
    Words words;
    for (int i = 0; i < 101; ++i) {
        text += "<WORKDIR><PID> ";
        words.push_back(i < 100 ? "w w7" : "<WORKDIR><PID>");
    }
    words.emplace_back();
    EXPECT_EQ(SplitAndFillPlaceholders(text, "7", "w w"), words);
}

// With values that are not empty and hold no whitespace, the words are exactly those of filling
// first and splitting after, which is how every such command line was read before. (An empty
// work directory is refused as an option value.)
TEST(SplitAndFillPlaceholders, GivesTheWordsOfFillingFirstWhenValuesHaveNoWhitespace) {
    const std::string pieces[] = {"<PID>", "<WORKDIR>", "<",    ">", "PID", " ",  "\t",
                                  "x",     "<WORK",     "DIR>", "/", "\n",  "<P", "ID>"};
    const std::string workDirs[] = {".", "/tmp/out", "<PID>", "<WORKDIR>", "a<PID>b"};
    std::mt19937 random(12);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            text += pieces[random() % std::size(pieces)];
        }
        const std::string& workDir = workDirs[random() % std::size(workDirs)];
        SCOPED_TRACE(text + " | " + workDir);
        ASSERT_EQ(SplitAndFillPlaceholders(text, "31", workDir),
                  SplitWhitespace(ReplacePlaceholders(text, "31", workDir)));
    }
}

TEST(EscapeControls, EscapesEveryControlCharacterAndNothingElse) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"/opt/varn-4.2.2", "/opt/varn-4.2.2"},
        {R"(C:\rt "x" 'y' %s {} \n)", R"(C:\rt "x" 'y' %s {} \n)"},
        {"日本語 déjà \xF0\x9F\x98\x80", "日本語 déjà \xF0\x9F\x98\x80"},
        {"\xFF\xFE\xC3", "\xFF\xFE\xC3"},  // invalid bytes that are no controls stay
        {"1.0\n31337 6.6.6 FAKE-RUNTIME\x1b[2K", R"(1.0\n31337 6.6.6 FAKE-RUNTIME\x1b[2K)"},
        {"a\tb\rc", R"(a\tb\rc)"},
        {std::string("n\0ul", 4), R"(n\x00ul)"},
        {"\x01\x07\x08\x0b\x0c\x1f\x7f", R"(\x01\x07\x08\x0b\x0c\x1f\x7f)"},
        {"csi \xC2\x9B"
         "2K nel \xC2\x85 nbsp \xC2\xA0",
         R"(csi \u009b2K nel \u0085 nbsp )"
         "\xC2\xA0"},
        {"stray \x9B"
         "2K",
         R"(stray \x9b2K)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapeControls(c.text), c.escaped);
    }
}

// Only ASCII capitals change: a UTF-8 sequence keeps its bytes, so a name compared this way can
// never match through a look-alike letter.
TEST(AsciiLower, LowersAsciiCapitalsOnly) {
    EXPECT_EQ(AsciiLower("CPU>90 Heap@[\\]`{"), "cpu>90 heap@[\\]`{");
    EXPECT_EQ(AsciiLower("\xC3\x84RGER \xE2\x84\xAA"), "\xC3\x84rger \xE2\x84\xAA");
    EXPECT_TRUE(EqualsIgnoringAsciiCase("Content-LENGTH", "content-length"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("Content-Length", "content-lengt"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));
}

TEST(LogText, CutsAnotherUsersLongTextAtACharacterWithItsLength) {
    const std::string limit(LogTextLimit, 'a');
    const struct {
        std::string name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short, escaped", "home\n<0>x", "home\\n<0>x"},
        {"exactly the limit", limit, limit},
        {"one byte more", limit + "b", std::string(LogTextLimit, 'a') + "\u2026 (4097 bytes)"},
        // The escape of a control character and a character of several bytes stay whole.
        {"an escape at the cut", std::string(LogTextLimit - 2, 'a') + "\x1b" + "tail",
         std::string(LogTextLimit - 2, 'a') + "\u2026 (4099 bytes)"},
        {"a character at the cut", std::string(LogTextLimit - 1, 'a') + "\u00e9" + "tail",
         std::string(LogTextLimit - 1, 'a') + "\u2026 (4101 bytes)"},
        {"the journal's cut", std::string(49000, 'a') + "<0>emergency",
         limit + "\u2026 (49012 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogText(c.text), c.shown);
        EXPECT_LE(LogText(c.text).size(), LogTextLimit + 32);
    }
    EXPECT_EQ(LogLines("one\n" + limit + "b\n\tthree\n"),
              "one\n" + limit + "\u2026 (4097 bytes)\n\\tthree\n");
}

}  // namespace
}  // namespace trevlin::util
