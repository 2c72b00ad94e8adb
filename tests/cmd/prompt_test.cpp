// Prompts asked on a scripted terminal: answers from key sequences, failures that restore the
// terminal, and what stays on a screen of 80 or 40 columns after the selection moves.
#include "cmd/prompt.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/fakeTerminal.hpp"
#include "tests/support/screen.hpp"
#include "util/utf8.hpp"

namespace trevlin::cmd::prompt {
namespace {

using namespace util::prompt;
using fakes::FakeTerminal;
using test::VirtualScreen;

// The escape sequences a terminal sends for the cursor keys. A test passes one as a whole chunk of
// input, so a single read delivers the complete sequence.
constexpr const char* up = "\x1b[A";
constexpr const char* down = "\x1b[B";

// The longest line takes 33 columns, 35 with the two-column marker in front, so the help test at
// 40 columns sees the options uncut.
const std::vector<std::string> runtimes = {"0 | PID 4711 - Varn Home /opt/rt",
                                           "1 | PID 5120 - Varn Home /opt/rt2",
                                           "2 | PID 6001 - Varn Home /opt/rt3"};

TEST(PromptAnswerTest, KeySequencesGiveAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::string expected;
    };
    // With three options the selection runs 0, 1, 2, 0 under three downs, so Enter then gives the
    // first again. In the last case "x" and "?" leave the selection at 0, and the one down after
    // them gives index 1.
    const std::vector<Case> selects = {
        {"Enter takes the first", {"\r"}, runtimes[0]},
        {"down once", {down, "\r"}, runtimes[1]},
        {"up from the first wraps to the last", {up, "\r"}, runtimes[2]},
        {"down past the last wraps to the first", {down, down, down, "\r"}, runtimes[0]},
        {"typed letters and help do not answer", {"x", "?", down, "\r"}, runtimes[1]},
    };
    for (const auto& c : selects) {
        SCOPED_TRACE(c.name);
        FakeTerminal terminal(c.input);
        EXPECT_EQ(Select(terminal, {"Runtime?", runtimes, "help", true}), c.expected);
    }

    // "5°" is three bytes but two characters. The first backspace must drop both bytes of the
    // degree sign and the second the "5", so that "7" stands alone; removing one byte at a time
    // would leave the "5" in the answer.
    const std::vector<Case> inputs = {
        {"spaces kept", {"  80 \r"}, "  80 "},
        {"empty takes the default", {"\r"}, "1"},
        {"backspace removes a whole character", {"5°", "\x7f", "\x7f", "7\r"}, "7"},
        // A stray continuation byte is a character of its own: the "5" before it stays.
        {"backspace removes one stray byte", {"5\x80", "\x7f", "\r"}, "5"},
        {"question mark after text is text", {"a?\r"}, "a?"},
    };
    for (const auto& c : inputs) {
        SCOPED_TRACE(c.name);
        FakeTerminal terminal(c.input);
        EXPECT_EQ(Input(terminal, {"Ocurrences (0=Forever)", "1", "", true}), c.expected);
    }

    struct ConfirmCase {
        const char* name;
        std::vector<std::string> input;
        bool defaultAnswer;
        bool expected;
    };
    // Both the short and the long word are accepted, in either case. Enter alone gives the
    // default, and an unknown word gives no answer, so "maybe" has to be followed by another line.
    const std::vector<ConfirmCase> confirms = {
        {"empty takes default no", {"\r"}, false, false},
        {"empty takes default yes", {"\r"}, true, true},
        {"y", {"y\r"}, false, true},
        {"YES in capitals", {"YES\r"}, false, true},
        {"no against default yes", {"no\r"}, true, false},
        {"nonsense is asked again", {"maybe\r", "y\r"}, false, true},
    };
    for (const auto& c : confirms) {
        SCOPED_TRACE(c.name);
        FakeTerminal terminal(c.input);
        EXPECT_EQ(Confirm(terminal, {"Run as Daemon?", c.defaultAnswer, ""}), c.expected);
        // Holds for the "maybe" case too: asking again happens inside the same raw mode session
        // rather than entering it a second time.
        EXPECT_EQ(terminal.RawEntered, 1);
        EXPECT_EQ(terminal.RawLeft, 1);
    }
}

// Required means not empty, which is less than not blank: two bare Enters are refused, then two
// spaces are accepted and returned untrimmed.
TEST(PromptAnswerTest, RequiredAnswerIsAskedAgain) {
    FakeTerminal terminal({"\r", "\r", "  \r"});
    EXPECT_EQ(Input(terminal, {"1° Trigger value", "", "", true}), "  ");
    VirtualScreen screen(80, 24);
    screen.Feed(terminal.Output);
    EXPECT_EQ(screen.Text(), "? 1° Trigger value\n");  // the refusal is gone after the answer
    // The raw output keeps everything ever written, so finding the refusal here proves it was
    // displayed before the screen lost it.
    EXPECT_NE(terminal.Output.find("X Value is required"), std::string::npos);

    // Without the check an empty line is an answer.
    FakeTerminal lenient({"\r"});
    EXPECT_EQ(Input(lenient, {"Name", "", "", false}), "");
}

// In raw mode Ctrl+C and Ctrl+D arrive as the bytes 0x03 and 0x04 instead of a signal or an end of
// file, so the prompt itself must turn them into errors. Text typed before them is dropped. The
// same scripts go to a text question and to a select, and both must give the same message.
TEST(PromptAnswerTest, FailuresRestoreTheTerminal) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"Ctrl+C", {"ab\x03"}, InterruptedMessage},
        {"Ctrl+D", {"\x04"}, EndOfInputMessage},
        {"input ends", {}, EndOfInputMessage},
        {"Ctrl+C after refusals", {"\r", "\r", "\x03"}, InterruptedMessage},
    };
    // Choosing this single empty option counts as no answer for a required select, so the two
    // Enters of the last case are refused here as well and the question is still open when Ctrl+C
    // arrives.
    const std::vector<std::string> emptyOption = {""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTerminal forInput(c.input);
        auto text = Input(forInput, {"Action script to run?", "", "", true});
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().Message, c.error);
        EXPECT_FALSE(forInput.Raw);

        FakeTerminal forSelect(c.input);
        auto choice = Select(forSelect, {"Runtime?", emptyOption, "", true});
        ASSERT_FALSE(choice);
        EXPECT_EQ(choice.error().Message, c.error);
        EXPECT_EQ(forSelect.RawEntered, forSelect.RawLeft);
    }
}

// A "y" is ready to be read, but a prompt without a terminal must fail before it reads anything or
// touches the terminal mode; otherwise piped input could confirm a question nobody saw.
TEST(PromptAnswerTest, NoTerminalFailsWithoutWaiting) {
    FakeTerminal terminal({"y\r"});
    terminal.Interactive = false;
    auto answer = Confirm(
        terminal, {"New version 1.2.0 found (current 1.1.0). Do you want to update?", false, ""});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message, NotTerminalMessage);
    EXPECT_EQ(terminal.Reads, 0);
    EXPECT_EQ(terminal.RawEntered, 0);
}

TEST(PromptAnswerTest, HelpIsShownOnRequest) {
    const std::string help =
        "Choose the Varn runtime to work with.\nUse arrows to move and select an option with Enter "
        "key";
    // The script ends after "?", so the select fails with end of input and the frame with the help
    // is the last one left on the screen.
    FakeTerminal terminal({"?"}, 40);
    ASSERT_FALSE(Select(terminal, {"Runtime?", runtimes, help, true}));
    VirtualScreen screen(40, 24);
    screen.Feed(terminal.Output);
    // Help wraps at words and leaves the last column free. The first help line is 37 characters
    // plus a two-column prefix, 39 in all, and just fits; adding "option" to the next line would
    // make 41, so it moves down.
    EXPECT_EQ(screen.Text(),
              "? Runtime?\n"
              "i Choose the Varn runtime to work with.\n"
              "  Use arrows to move and select an\n"
              "  option with Enter key\n"
              "> 0 | PID 4711 - Varn Home /opt/rt\n"
              "  1 | PID 5120 - Varn Home /opt/rt2\n"
              "  2 | PID 6001 - Varn Home /opt/rt3\n");

    // The first "?" comes on an empty line and opens the help. With the help already open, the
    // second one is ordinary text and becomes the answer.
    FakeTerminal forInput({"?", "?\r"}, 80);
    EXPECT_EQ(Input(forInput, {"Action script to run?", "", "Specify the script.", true}), "?");
    EXPECT_NE(forInput.Output.find("i Specify the script."), std::string::npos);
}

/// A scripted terminal that also keeps the screen as it looks after every write.
class ScreenTerminal final : public platform::Terminal {
public:
    ScreenTerminal(std::vector<std::string> keys, std::size_t width)
        : inner(std::move(keys), static_cast<int>(width)), screen(width, 24) {}
    bool IsTerminal() override { return true; }
    util::Result<void> EnterRawMode() override { return inner.EnterRawMode(); }
    void LeaveRawMode() override { inner.LeaveRawMode(); }
    util::Result<std::string> Read() override { return inner.Read(); }
    // Takes one snapshot per call, so the indexes used in the tests hold only while a prompt
    // writes a whole frame in a single Write. Splitting a frame over two calls would shift them.
    void Write(std::string_view text) override {
        screen.Feed(text);
        Shots.push_back(screen.Text());
    }
    int Width() override { return inner.Width(); }

    FakeTerminal inner;
    VirtualScreen screen;
    std::vector<std::string> Shots;  ///< the first frame, then one per chunk of keys, then the end
};

/// Asks a select with one chunk of keys per read and returns the screen after each draw.
std::vector<std::string> screensOf(const SelectSpec& spec, std::size_t width,
                                   const std::vector<std::string>& keys) {
    ScreenTerminal terminal(keys, width);
    SelectQuestion question(spec);
    // The keys must end with an Enter that is accepted, or Ask fails here. These are EXPECT checks
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(Ask(terminal, question));
    EXPECT_FALSE(terminal.screen.TouchedLastColumn());
    return terminal.Shots;
}

TEST(PromptScreenTest, MovingTheSelectionLeavesNoLeftovers) {
    const std::vector<std::string> names = {
        "Heap Usage (%)", "CPU Usage (%)",     "Thread Count", "Time (seconds)",
        "Script",         "Connections Count", "Done"};
    SelectSpec spec{"2° Trigger name", names, "", true};
    const auto shots80 = screensOf(spec, 80, {down, down, "\r"});
    // Index 0 is the first frame, so index 2 is the one after the second down. Comparing the whole
    // screen catches an old marker or a doubled row as well as a wrong selection.
    EXPECT_EQ(shots80[2],
              "? 2° Trigger name\n"
              "  Heap Usage (%)\n"
              "  CPU Usage (%)\n"
              "> Thread Count\n"
              "  Time (seconds)\n"
              "  Script\n"
              "  Connections Count\n"
              "  Done\n");
    EXPECT_EQ(shots80.back(), "? 2° Trigger name Thread Count\n");

    // At 40 columns long options are cut short of the last column, never wrapped.
    SelectSpec wide{"Varn Runtime? [use arrows and enter to select]",
                    {"0 | PID 4711 - Varn Home /opt/varn/runtimes/first",
                     "1 | PID 5120 - Varn Home /opt/varn/runtimes/second"},
                    "help",
                    true};
    const auto shots40 = screensOf(wide, 40, {down, "\r"});
    EXPECT_EQ(shots40[1],
              "? Varn Runtime? [use arrows and enter …\n"
              "  0 | PID 4711 - Varn Home /opt/varn/r…\n"
              "> 1 | PID 5120 - Varn Home /opt/varn/r…\n");
    // The label alone already fills the 39 usable columns, so the chosen option is cut away
    // entirely instead of wrapping to a second row.
    EXPECT_EQ(shots40.back(), "? Varn Runtime? [use arrows and enter …\n");
}

TEST(PromptScreenTest, LongListsScrollInAWindow) {
    std::vector<std::string> options;
    for (int i = 0; i < 12; ++i) {
        options.push_back("option " + std::to_string(i));
    }
    // The last value limits the window to four options. Nine downs move the selection to option 9
    // and the window to options 6 to 9; the up that follows moves only the marker, since option 8
    // is already visible.
    SelectSpec spec{"Pick", options, "", true, 4};
    std::vector<std::string> keys(9, down);
    keys.push_back(up);
    keys.push_back("\r");
    const auto shots = screensOf(spec, 80, keys);
    EXPECT_EQ(shots[9],
              "? Pick\n"
              "  option 6\n"
              "  option 7\n"
              "  option 8\n"
              "> option 9\n");
    EXPECT_EQ(shots[10],
              "? Pick\n"
              "  option 6\n"
              "  option 7\n"
              "> option 8\n"
              "  option 9\n");
    EXPECT_EQ(shots.back(), "? Pick option 8\n");
}

TEST(PromptScreenTest, LongTypedTextKeepsItsEndInView) {
    FakeTerminal terminal({std::string(60, 'a') + "XYZ", "\r"}, 40);
    EXPECT_TRUE(Input(terminal, {"Action script to run?", "", "", true}));
    VirtualScreen screen(40, 24);
    // Cuts the output before its last "return and erase to the end of the screen", which begins
    // the redraw after Enter. What remains ends with the frame shown while the 63 characters were
    // still being edited.
    screen.Feed(terminal.Output.substr(0, terminal.Output.rfind("\r\x1b[J")));
    EXPECT_EQ(screen.Text(), "? Action script to r…aaaaaaaaaaaaaaaXYZ\n");
    EXPECT_FALSE(screen.TouchedLastColumn());
}

}  // namespace
}  // namespace trevlin::cmd::prompt
