// Prompt logic: keys from bytes, and texts cut and wrapped by columns.
#include "util/prompt.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace trevlin::util::prompt {
namespace {

// The decoder has to remember an unfinished sequence between calls of Feed, since a read can end
// anywhere, even right after Esc. It also remembers a CR, so "\r\n\n" is two Enters: the first LF
// belongs to the CR. A Ctrl+C inside a sequence ends it as Ignored and is still delivered as
// Interrupt.
TEST(KeyDecoderTest, DecodesKeysAcrossReads) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Key> keys;
    };
    const Key enter{KeyKind::Enter};
    const std::vector<Case> cases = {
        {"arrows, CSI and SS3 forms",
         {"\x1b[A\x1b[B\x1bOA\x1bOB"},
         {{KeyKind::Up}, {KeyKind::Down}, {KeyKind::Up}, {KeyKind::Down}}},
        {"sequence split over reads", {"\x1b", "[", "B", "\r"}, {{KeyKind::Down}, enter}},
        {"CR LF is one Enter, LF alone is one", {"\r\n\n"}, {enter, enter}},
        {"control keys",
         {"\x03\x04\x7f\x08"},
         {{KeyKind::Interrupt}, {KeyKind::EndOfInput}, {KeyKind::Backspace}, {KeyKind::Backspace}}},
        {"other sequences and control bytes ignored",
         {"\x1b[1;5C\x1b[3~\t"},
         {{KeyKind::Ignored}, {KeyKind::Ignored}, {KeyKind::Ignored}}},
        {"Ctrl+C right after Esc still counts",
         {"\x1b\x03"},
         {{KeyKind::Ignored}, {KeyKind::Interrupt}}},
        {"UTF-8 passes byte by byte",
         {"\xc2\xb0?"},
         {{KeyKind::Character, '\xc2'}, {KeyKind::Character, '\xb0'}, {KeyKind::Character, '?'}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, so that no unfinished sequence or CR carries over; within a
        // case it must be the same one for all chunks.
        KeyDecoder decoder;
        std::vector<Key> keys;
        for (const auto& chunk : c.chunks) {
            for (const Key& key : decoder.Feed(chunk)) {
                keys.push_back(key);
            }
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(PromptTextTest, CutAndWrapCountColumnsNotBytes) {
    EXPECT_EQ(Cut("1° Trigger name", 15), "1° Trigger name");
    // "°" is two bytes but one column. The ellipsis takes one of the 8 columns, which leaves 7 for
    // the text; with 15 columns the text above fits exactly and gets no ellipsis.
    EXPECT_EQ(Cut("1° Trigger name", 8), "1° Trig…");
    EXPECT_EQ(Columns(Cut("1° Trigger name", 8)), 8U);
    // A terminal shows each stray byte as a character of its own.
    EXPECT_EQ(Columns("a\x80\x80"
                      "b"),
              4U);
    EXPECT_EQ(Cut("\x80\x81\x82\x83\x84", 3), "\x80\x81…");
    // "Choose the" fills the 10 columns exactly. The space at a break is dropped, and a line feed
    // in the text always starts a new line.
    EXPECT_EQ(Wrap("Choose the runtime.\nUse arrows", 10),
              (std::vector<std::string>{"Choose the", "runtime.", "Use arrows"}));
    // A word wider than the line is split at the width, so no line exceeds it.
    EXPECT_EQ(Wrap("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
}

}  // namespace
}  // namespace trevlin::util::prompt
