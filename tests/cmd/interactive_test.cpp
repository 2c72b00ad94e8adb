// The interactive command's questions on a scripted terminal against made-up processes: the menus
// offered, the answers taken, the check-period rule and the failures.
#include "cmd/interactive.hpp"

#include <gtest/gtest.h>

#include "cmd/watch.hpp"
#include "processlocator/processlocator.hpp"
#include "tests/fakes/fakePlatform.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/screen.hpp"
#include "watcher/watchSpec.hpp"

namespace trevlin::cmd {
namespace {

// The escape sequences a terminal sends for the arrow keys.
constexpr const char* down = "\x1b[B";
constexpr const char* up = "\x1b[A";

/// Keys that pick a menu entry by position and confirm it.
std::string pick(int position) {
    // Starts from the first entry, so pick(0) is Enter alone and pick(3) is three times down, then
    // Enter. The keys form one string and arrive as one chunk.
    std::string keys;
    for (int i = 0; i < position; ++i) {
        keys += down;
    }
    return keys + "\r";
}

// Fixture for the questions: the fake terminal supplies the keys and records what is drawn, and
// the fake process table feeds runtime discovery. The questions about triggers and actions use the
// separate process member, so they need no discovery.
class InteractiveQuestionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two of the three commands carry a varn.home property, so discovery finds two runtimes
        // and has to pass over the sleep process.
        facts.Processes[4711].Cmd = "java -Dvarn.home=/opt/rt -cp lib Main";
        facts.Processes[5120].Cmd = "java -Dvarn.home=/opt/rt2 -cp lib Main";
        facts.Processes[6000].Cmd = "sleep 100";
        process.Pid = 4711;
        process.VarnHome = "/opt/rt";
    }

    /// The runtimes discovery finds among the fake processes.
    Runtimes discover() {
        return processlocator::DetectVarnProcesses(fake.Processes, fake.Host, fake.Files,
                                                   fake.Runner);
    }

    /// Hands the terminal one chunk per key group.
    void keys(std::vector<std::string> chunks) {
        // Replaces the terminal's whole state, so output and counters from an earlier script are
        // gone too. The assignment goes through the reference into the fake platform, so the
        // platform sees the new keys.
        terminal = fakes::FakeTerminal(std::move(chunks));
    }

    // Has to come before the references below, which are bound to its parts.
    fakes::FakePlatform fake;
    Platform& platform = fake.Platform;
    fakes::FakeProcessFacts& facts = fake.Processes;
    fakes::FakeTerminal& terminal = fake.Terminal;
    processlocator::VarnProcess process;
    /// The work directory and check period the questions start from, as the options give them.
    std::string workDir = ".";
    std::int64_t period = 30;
};

// One step down from the first entry selects index 1, the runtime with pid 5120.
TEST_F(InteractiveQuestionsTest, RuntimeIsChosenByItsPositionInTheMenu) {
    keys({down, "\r"});
    std::vector<processlocator::VarnProcess> found;
    auto chosen = chooseVarnRuntime(platform, found, discover());
    ASSERT_TRUE(chosen) << chosen.error().Message;
    ASSERT_EQ(found.size(), 2U);
    // The result points into the caller's list, so found has to outlive it and must not be changed
    // while the pointer is in use.
    EXPECT_EQ(*chosen, &found[1]);
    EXPECT_EQ((*chosen)->Pid, 5120);

    test::VirtualScreen screen(80, 24);
    // The sequence searched for erases from the cursor to the end of the screen, which happens on
    // a redraw. Everything before its first occurrence is the menu as first shown, with the marker
    // still on entry 0.
    screen.Feed(terminal.Output.substr(0, terminal.Output.find("\x1b[J")));  // the first frame
    EXPECT_EQ(screen.Text(),
              "? Varn Runtime? [use arrows and enter to select] [? for help]\n"
              "> 0 | PID 4711 - Varn Home /opt/rt\n"
              "  1 | PID 5120 - Varn Home /opt/rt2\n");
}

TEST_F(InteractiveQuestionsTest, NoRuntimeFailsBeforeAnyQuestion) {
    // Leaves the sleep process alone in the table, so discovery has something to look at but finds
    // no runtime.
    facts.Processes.erase(4711);
    facts.Processes.erase(5120);
    keys({"\r"});
    std::vector<processlocator::VarnProcess> found;
    auto chosen = chooseVarnRuntime(platform, found, discover());
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().Message, "No Varn runtime running");
    // Nothing was drawn and raw mode was never entered: the failure comes before the terminal is
    // touched, even though a key is waiting.
    EXPECT_EQ(terminal.Output, "");
    EXPECT_EQ(terminal.RawEntered, 0);
}

TEST_F(InteractiveQuestionsTest, TimeTriggersLowerTheCheckPeriodOnlyWhenShorter) {
    // 10 lowers 30 to 10, 45 changes nothing, 5 lowers it to 5; "Done" ends the list.
    keys({pick(3), "\r", "10\r", pick(3), "\r", " 45 \r", pick(3), "\r", "5\r", up, "\r"});
    test::LogCapture log;
    test::StdoutCapture out;
    // The script ends with up and Enter: from the first entry, up wraps round to the last one,
    // "Done".
    auto triggers = chooseTriggers(platform, process, workDir, period);
    ASSERT_TRUE(triggers) << triggers.error().Message;
    EXPECT_EQ(triggers->size(), 3U);
    EXPECT_EQ(period, 5);
    // The entry for 45 is missing because the period was already 10 by then. The spaces typed
    // around 45 are dropped.
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{"WARN Check Period changed to 10 cause of trigger time=10",
                                        "WARN Check Period changed to 5 cause of trigger time=5"}));
    EXPECT_EQ(out.Text(), "> Every 10s\n> Every 45s\n> Every 5s\n");

    // The first name menu has six kinds and no "Done", the later ones add it last; the time
    // kind offers only "=".
    const std::string& drawn = terminal.Output;
    // Cuts the drawing at the first operator question, leaving the first name menu. The number in
    // a question counts the triggers, so "2°" marks the menu shown after one trigger is complete.
    const std::string first = drawn.substr(0, drawn.find("1° Trigger operator"));
    EXPECT_NE(first.find("  Connections Count"), std::string::npos);
    EXPECT_EQ(first.find("Done"), std::string::npos);
    const std::string second = drawn.substr(drawn.find("2° Trigger name"));
    EXPECT_NE(second.find("  Connections Count\r\n  Done"), std::string::npos);
    const std::string op = drawn.substr(drawn.find("1° Trigger operator"));
    // Looks between the operator question and the value question, where a second operator on offer
    // would appear.
    EXPECT_EQ(op.substr(0, op.find("1° Trigger value")).find('<'), std::string::npos);
}

// A time equal to the period is not shorter, so there is neither a change nor a warning.
TEST_F(InteractiveQuestionsTest, CheckPeriodOptionEqualToTheTimeStays) {
    period = 10;
    keys({pick(3), "\r", "10\r", up, "\r"});
    test::LogCapture log;
    test::StdoutCapture out;
    ASSERT_TRUE(chooseTriggers(platform, process, workDir, period));
    EXPECT_EQ(period, 10);
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(InteractiveQuestionsTest, ValuesReachTheTriggersTrimmedAndInTheirCase) {
    workDir = "/data/Out";
    // The first trigger takes the second kind and its second operator, giving cpu<80. The script
    // and thread triggers take the first operator with Enter alone. The outer spaces of a value
    // go, while its capitals and placeholders stay.
    keys({pick(1), pick(1), "  80  \r", pick(4), "\r", " Check-Health <PID> <WORKDIR> \r", pick(2),
          "\r", "200\r", up, "\r"});
    test::StdoutCapture out;
    auto triggers = chooseTriggers(platform, process, workDir, period);
    ASSERT_TRUE(triggers) << triggers.error().Message;
    ASSERT_EQ(triggers->size(), 3U);
    EXPECT_EQ(watcher::TriggerArg((*triggers)[0]), "cpu<80");
    EXPECT_EQ(watcher::TriggerArg((*triggers)[1]), "script=Check-Health <PID> <WORKDIR>");
    EXPECT_EQ(watcher::TriggerArg((*triggers)[2]), "thread>200");
    EXPECT_EQ(out.Text(),
              "> When CPU usage for PID 4711 is < 80%\n"
              "> When script (Check-Health <PID> <WORKDIR>) return code != 0 \n"
              "> When thread count for PID 4711 is > 200\n");
}

// Covers bad values and input ending at the different questions. The last case completes one
// trigger before Ctrl+C, which shows that an interrupted list fails as a whole instead of
// returning what was chosen so far.
TEST_F(InteractiveQuestionsTest, TriggerFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not a number", {pick(1), "\r", "abc\r"}, R"(parsing "abc": invalid syntax)"},
        {"a fraction", {pick(0), "\r", "90.5\r"}, R"(parsing "90.5": invalid syntax)"},
        {"time below one second", {pick(3), "\r", "0\r"}, ""},
        {"Ctrl+C at the name", {"\x03"}, "Can't read option Trigger names"},
        {"Ctrl+C at the operator", {pick(0), "\x03"}, "Can't read option Trigger operator"},
        {"end of input at the value", {pick(0), "\r", "\x04"}, "Can't read option Trigger value"},
        {"Ctrl+C at the second name",
         {pick(5), "\r", "1\r", "\x03"},
         "Can't read option Trigger names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        period = 30;
        // Loads a new terminal for the case, so keys left unread by the previous one can't answer
        // its questions.
        keys(c.keys);
        test::StdoutCapture out;
        test::LogCapture log;
        auto triggers = chooseTriggers(platform, process, workDir, period);
        ASSERT_FALSE(triggers);
        // An empty text in the table means that failure is expected but its message is not
        // compared.
        if (!c.error.empty()) {
            EXPECT_EQ(triggers.error().Message, c.error);
        }
        // A refused time of 0 must not lower the period, although it is below 30.
        EXPECT_EQ(period, 30);
        // Raw mode has to be off again after a failure too, or the user's shell would be left
        // without normal echo and line editing.
        EXPECT_FALSE(terminal.Raw);
    }
}

TEST_F(InteractiveQuestionsTest, ActionFillsItsPlaceholders) {
    keys({"dump <PID> <WORKDIR> <PID>\r"});
    auto action = chooseAction(platform);
    ASSERT_TRUE(action);
    // The answer comes back as typed, with the placeholders still in it.
    EXPECT_EQ(*action, "dump <PID> <WORKDIR> <PID>");
    // The watch fills the placeholders when it is built for the chosen process.
    auto spec = watcher::BuildWatch({.Action = *action, .WorkDir = workDir}, process,
                                    TriggerFacilitiesOf(platform));
    ASSERT_TRUE(spec);
    // Every occurrence is replaced, the repeated <PID> included, and <WORKDIR> becomes the
    // fixture's ".".
    EXPECT_EQ(spec->Action.Script, "dump 4711 . 4711");
    EXPECT_EQ(spec->Action.WorkDir, ".");
    EXPECT_EQ(spec->Action.VarnProcess, &process);

    keys({"\x03"});
    auto interrupted = chooseAction(platform);
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().Message, "Can't read option Action");
}

// Enter alone gives one occurrence; zero and negative numbers are accepted. Unlike trigger values,
// this answer is not trimmed, so " 1" is refused, and so is hexadecimal. A refused answer and
// Ctrl+C give the same error.
TEST_F(InteractiveQuestionsTest, OccurrencesAndDaemonAnswers) {
    const struct {
        const char* typed;
        std::optional<std::int64_t> occurrences;
    } occurrenceCases[] = {
        {"\r", 1},
        {"0\r", 0},
        {"-3\r", -3},
        {"+2\r", 2},
        {"x\r", std::nullopt},
        {" 1\r", std::nullopt},
        {"0x10\r", std::nullopt},
        {"\x03", std::nullopt},
    };
    for (const auto& c : occurrenceCases) {
        SCOPED_TRACE(c.typed);
        keys({c.typed});
        auto occurrences = chooseOcurrences(platform);
        if (c.occurrences) {
            // The comparison holds when the result has a value and that value matches, so a
            // failure can't pass as a number.
            EXPECT_EQ(occurrences, *c.occurrences);
        } else {
            ASSERT_FALSE(occurrences);
            EXPECT_EQ(occurrences.error().Message, "Can't read option ocurrences");
        }
    }

    keys({"\r"});
    // Enter means no. Comparing with false demands a successful answer of no.
    EXPECT_EQ(chooseDaemon(platform), false);
    keys({"y\r"});
    EXPECT_EQ(chooseDaemon(platform), true);
    keys({"\x04"});
    // Here the result itself is tested, not the answer inside: end of input has to be a failure,
    // and a successful "no" would not satisfy this check.
    EXPECT_FALSE(chooseDaemon(platform));
}

}  // namespace
}  // namespace trevlin::cmd
