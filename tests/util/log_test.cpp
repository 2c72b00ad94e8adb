// The log line format: level, seconds since start, and the message padded to 44 characters.
#include "util/log.hpp"

#include <gtest/gtest.h>

namespace trevlin::util::log {
namespace {

// The width counts characters, not bytes: "Action echo 日本語" is 15 characters in 21 bytes and gets
// 29 spaces. A stray byte counts as one character, a final line feed is dropped before padding,
// and a message of more than 44 characters is left whole.
TEST(LogLine, PadsTheMessageTo44Characters) {
    const struct {
        std::string message;
        std::string padded;
    } cases[] = {
        {"Version 1.1.0\n", "Version 1.1.0" + std::string(31, ' ')},
        {"Action echo 日本語", "Action echo 日本語" + std::string(29, ' ')},
        {"a\xFF", "a\xFF" + std::string(42, ' ')},
        {std::string(44, 'x'), std::string(44, 'x')},
        {std::string(50, 'x'), std::string(50, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(FormatLine(Level::Info, 7, c.message),
                  "\x1b[36mINFO\x1b[0m[0007] " + c.padded + " \n");
    }
    // The seconds are padded to four digits but not cut to four, so 12345 makes the line longer.
    EXPECT_EQ(FormatLine(Level::Error, 12345, "x"),
              "\x1b[31mERRO\x1b[0m[12345] x" + std::string(43, ' ') + " \n");
}

TEST(LogLine, WithoutColoursOnlyTheEscapesAreLeftOut) {
    // The colour setting outlives the test, and a failed ASSERT_NE returns from the middle of the
    // loop. Restoring it in a destructor covers that way out too.
    struct ColoursOnAgain {
        ~ColoursOnAgain() { SetColours(true); }
    } restore;
    const struct {
        Level level;
        std::string message;
    } cases[] = {
        {Level::Info, "Version 1.1.0\n"},
        {Level::Warn, "Check Period changed to 10 cause of trigger time=10"},
        {Level::Error, std::string(50, 'x')},
        {Level::Debug, "Action echo 日本語"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Needed on every pass, because the previous one ended with colours off.
        SetColours(true);
        std::string coloured = FormatLine(c.level, 3, c.message);
        SetColours(false);
        const std::string plain = FormatLine(c.level, 3, c.message);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
        // The colour escape is the line's first sequence and the reset follows the level name.
        const auto reset = coloured.find("\x1b[0m");
        ASSERT_NE(reset, std::string::npos);
        // The reset is four characters long. It goes first because erasing the escape at the front
        // would shift the position held in reset.
        coloured.erase(reset, 4);
        // The colour escape ends at the first 'm' of the line, which comes before the level name
        // and the message, so an 'm' in the message does no harm.
        coloured.erase(0, coloured.find('m') + 1);
        EXPECT_EQ(plain, coloured);
    }
}

TEST(LogLine, ForTheJournalEachLineStartsWithItsPriorityAndHasNoColours) {
    // Switches the journal form off even when the test is left by an exception before it does so
    // itself.
    struct JournalOffAgain {
        ~JournalOffAgain() { SetJournal(false); }
    } restore;
    SetJournal(true);
    // 43 spaces are the padding of a message of one character.
    const std::string pad43(43, ' ');
    // The number in angle brackets is the syslog priority: Fatal and Error share 3, Debug and
    // Trace share 7. In the row of several lines the message has five characters counting its line
    // feeds, so 39 spaces follow; the added "<4>" marks do not count towards the width.
    const struct {
        Level level;
        std::string message;
        std::string line;
    } cases[] = {
        {Level::Fatal, "x", "<3>FATA[0003] x" + pad43 + " \n"},
        {Level::Error, "x", "<3>ERRO[0003] x" + pad43 + " \n"},
        {Level::Warn, "x", "<4>WARN[0003] x" + pad43 + " \n"},
        {Level::Info, "x\n", "<6>INFO[0003] x" + pad43 + " \n"},
        {Level::Debug, "x", "<7>DEBU[0003] x" + pad43 + " \n"},
        {Level::Trace, "x", "<7>TRAC[0003] x" + pad43 + " \n"},
        // A message of several lines: the journal takes each as an entry of its own.
        {Level::Warn, "a\nb\nc", "<4>WARN[0003] a\n<4>b\n<4>c" + std::string(39, ' ') + " \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(FormatLine(c.level, 3, c.message), c.line);
    }
    SetJournal(false);
    // Colours come back without a call to SetColours: the journal form only suppresses them and
    // leaves their setting alone.
    EXPECT_EQ(FormatLine(Level::Warn, 3, "x"), "\x1b[33mWARN\x1b[0m[0003] x" + pad43 + " \n");
}

TEST(LogLine, TheStartIsNamedInUTCWithMilliseconds) {
    using namespace std::chrono;
    // The rows check the padding of each part: 5 ms must be written as ".005", and an instant with
    // no time of day as "00:00:00.000".
    const struct {
        sys_time<milliseconds> instant;
        std::string text;
    } cases[] = {
        {sys_days{2024y / 1 / 31} + 23h + 59min + 59s + 250ms, "2024-01-31 23:59:59.250 UTC"},
        {sys_days{1970y / 1 / 1}, "1970-01-01 00:00:00.000 UTC"},
        {sys_days{2028y / 2 / 29} + 7h + 5ms, "2028-02-29 07:00:00.005 UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatUTCMillis(c.instant), c.text);
    }
}

}  // namespace
}  // namespace trevlin::util::log
