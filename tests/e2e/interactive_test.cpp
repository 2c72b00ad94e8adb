// The interactive command end to end: the real binary on a pseudo-terminal, answering its
// questions with keys, against the sample runtime.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pty.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/screen.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

// Runs the trevlin binary's interactive command and checks its questions, exit status, screen and
// report files. Sessions follow a fixed path: start spawns the command, chooseRuntime picks a
// process, addTrigger and done answer the numbered trigger questions, then the test answers
// action, occurrences and daemon itself. The helpers wait for a prompt before typing, so the calls
// must follow the order of the questions. One sample runtime is shared by the fixture's tests,
// while the work directory belongs to a single test, so reports counted there come from that
// test's own sessions.
constexpr const char* down = "\x1b[B";
constexpr const char* up = "\x1b[A";
// Typed as bytes 3 and 4, the way a keyboard sends them; the occurrences test uses Signal for a
// real SIGINT instead.
constexpr const char* ctrlC = "\x03";
constexpr const char* ctrlD = "\x04";

/// Positions in the trigger-name menu.
enum TriggerName { Heap = 0, Cpu = 1, Thread = 2, Time = 3, Script = 4, Conns = 5, Done = 6 };

// Static members serve the whole suite, so the costly runtime starts once; googletest builds a new
// fixture object per test, which gives each test a fresh workDir.
class InteractiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = SampleRuntime::Start();
        ASSERT_TRUE(started) << started.error().Message;
        // Moved to the heap because it must outlive this function; the static pointer owns it
        // until TearDownTestSuite deletes it.
        runtime = new SampleRuntime(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete runtime;
        runtime = nullptr;
    }

    /// Starts `trevlin interactive` with the work directory of this test (no update offer).
    PtyProcess start(unsigned short columns = 80, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {TREVLIN_BINARY, "--script", "interactive", "-w",
                                         workDir.Path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        PtyOptions options;
        options.Columns = columns;
        // The same height as the VirtualScreen objects in the column test, so replayed output
        // wraps and scrolls as it did for the command.
        options.Rows = 50;
        options.WorkDir = workDir.Path();
        return PtyProcess::Spawn(argv, options);
    }

    /// Picks the runtime with the pid from the menu, wherever other runtimes on the machine put
    /// it: moves down until it is the selected line. Returns its position.
    static int chooseRuntime(PtyProcess& session, std::int32_t pid) {
        EXPECT_TRUE(session.Expect("? Varn Runtime?"));
        // Group 1 is the position shown in the menu, group 2 the pid; the leading "> " restricts
        // the match to the marked line.
        const std::regex selected(R"(> (\d+) \| PID (\d+) - Varn Home)");
        auto match = session.ExpectMatch(selected);
        // Moves one line at a time and reads the marked line again before comparing. The bound of
        // 100 moves ends the search when the pid is not listed, since a menu that wraps would
        // otherwise go round forever.
        for (int moves = 0; match && (*match)[2] != std::to_string(pid) && moves < 100; ++moves) {
            session.Send(down);
            match = session.ExpectMatch(selected);
        }
        if (!match || (*match)[2] != std::to_string(pid)) {
            ADD_FAILURE() << "runtime " << pid << " is not in the menu:\n" << session.Output();
            return -1;
        }
        session.Send("\r");
        return std::stoi((*match)[1]);
    }

    /// Adds one trigger: its menu position, the operator's position and the value as typed.
    static void addTrigger(PtyProcess& session, int k, int name, int op, const std::string& value) {
        // The k in the three prompts is the trigger's number, so a wrong k fails here instead of
        // typing into another question. ASSERT leaves this helper alone: the calling test goes on
        // to its next statement.
        ASSERT_TRUE(session.Expect(fmt::format("{}° Trigger name", k)));
        // Counts from the first option, where the menu has to open: Script is 4, so four moves
        // down reach it, and Heap is 0 and needs none.
        for (int i = 0; i < name; ++i) {
            session.Send(down);
        }
        session.Send("\r");
        ASSERT_TRUE(session.Expect(fmt::format("{}° Trigger operator", k)));
        for (int i = 0; i < op; ++i) {
            session.Send(down);
        }
        session.Send("\r");
        ASSERT_TRUE(session.Expect(fmt::format("{}° Trigger value", k)));
        session.Send(value + "\r");
    }

    // Ends the trigger questions. Works from the second trigger on, because the first menu offers
    // no "Done" and the same keys would pick the last kind there.
    static void done(PtyProcess& session, int k) {
        ASSERT_TRUE(session.Expect(fmt::format("{}° Trigger name", k)));
        session.Send(up);  // from the first option up wraps to "Done", the last
        session.Send("\r");
    }

    /// Waits for the end and returns the exit status; -1 when it did not exit normally.
    static int exitStatus(PtyProcess& session) {
        const auto status = session.Wait();
        // A process ended by a signal has no exit status. The -1 can't be mistaken for a real one,
        // which lies between 0 and 255, so callers comparing with 0 or 1 fail as well.
        if (!status || !WIFEXITED(*status)) {
            ADD_FAILURE() << "did not exit normally:\n" << session.Output();
            return -1;
        }
        return WEXITSTATUS(*status);
    }

    /// Returns the report files written so far, sorted by name.
    std::vector<std::string> reports(std::int32_t pid) const {
        std::vector<std::string> names;
        // The doubled braces are fmt's escape and leave {8} and {6} for the regex. The whole name
        // has to match, so pid 42 does not pick up files of pid 421.
        const std::regex pattern(fmt::format("watch_pid{}_\\d\\d_\\d{{8}}T\\d{{6}}UTC\\.txt", pid));
        for (const auto& entry : std::filesystem::directory_iterator(workDir.Path())) {
            const std::string name = entry.path().filename().string();
            if (std::regex_match(name, pattern)) {
                names.push_back(name);
            }
        }
        // Directory order is unspecified. With the same pid in all names, the two digits after it
        // decide the order first.
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline SampleRuntime* runtime = nullptr;
    test::TempDir workDir;
};

// The blanks around the typed 1 must be dropped, as the echoed trigger reads time=1. Enter alone
// accepts the offered single occurrence, so the watch ends by itself and leaves exactly one
// report.
TEST_F(InteractiveTest, TimeTriggerWatchWritesItsReport) {
    auto session = start();
    chooseRuntime(session, runtime->Pid());
    addTrigger(session, 1, Time, 0, " 1 ");
    ASSERT_TRUE(session.Expect("Check Period changed to 1 cause of trigger time=1"));
    ASSERT_TRUE(session.Expect("> Every 1s"));
    done(session, 2);
    ASSERT_TRUE(session.Expect("Action script to run?"));
    session.Send("echo report for <PID> in <WORKDIR>\r");
    ASSERT_TRUE(session.Expect("Ocurrences (0=Forever) (1)"));
    session.Send("\r");
    ASSERT_TRUE(session.Expect("Run as Daemon?"));
    session.Send("\r");
    EXPECT_EQ(exitStatus(session), 0) << session.Output();
    // The prompts change the terminal's modes while reading keys; the shell that follows would be
    // left with them if they were not put back.
    EXPECT_TRUE(SameModes(session.Settings(), session.InitialSettings()));

    const auto files = reports(runtime->Pid());
    ASSERT_EQ(files.size(), 1U) << session.Output();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // 00 is the number of the first report.
    EXPECT_EQ(files[0].rfind(fmt::format("watch_pid{}_00_", runtime->Pid()), 0), 0U) << files[0];
    // The report has to hold the real pid and path, which shows that both placeholders in the
    // action were replaced.
    EXPECT_NE(test::ReadFile(workDir.File(files[0]))
                  .find(fmt::format("report for {} in {}", runtime->Pid(), workDir.Path())),
              std::string::npos);
}

TEST_F(InteractiveTest, SecondOfTwoRuntimesIsChosenByPosition) {
    auto second = SampleRuntime::Start();
    ASSERT_TRUE(second) << second.error().Message;
    auto session = start();
    // Both are listed, each under its own position; the later one is picked by moving down.
    const int position = chooseRuntime(session, second->Pid());
    // Also catches the -1 that chooseRuntime returns when the pid was not found.
    EXPECT_GT(position, 0);
    addTrigger(session, 1, Time, 0, "1");
    done(session, 2);
    ASSERT_TRUE(session.Expect("Action script to run?"));
    session.Send("true\r");
    ASSERT_TRUE(session.Expect("Ocurrences"));
    session.Send("\r");
    ASSERT_TRUE(session.Expect("Run as Daemon?"));
    session.Send("n\r");
    EXPECT_EQ(exitStatus(session), 0) << session.Output();
    EXPECT_EQ(reports(second->Pid()).size(), 1U);
    // Both runtimes were in the menu, so a report under this pid would mean that the wrong one was
    // watched.
    EXPECT_TRUE(reports(runtime->Pid()).empty());
}

TEST_F(InteractiveTest, SeveralKindsAreAddedUntilDone) {
    auto session = start();
    chooseRuntime(session, runtime->Pid());
    // The first menu has no "Done": moving up from the first option lands on the sixth kind.
    ASSERT_TRUE(session.Expect("1° Trigger name"));
    EXPECT_EQ(session.Unmatched().find("Done"), std::string::npos);
    session.Send(up);
    ASSERT_TRUE(session.Expect("> Connections Count"));
    session.Send("\r");
    ASSERT_TRUE(session.Expect("1° Trigger operator"));
    ASSERT_TRUE(session.Expect("  <"));  // ">" then "<"
    // One move down takes the second operator, "<"; addTrigger would do the same with op 1.
    session.Send(std::string(down) + "\r");
    ASSERT_TRUE(session.Expect("1° Trigger value"));
    session.Send("500\r");
    ASSERT_TRUE(session.Expect("> "));

    addTrigger(session, 2, Cpu, 0, "  80  ");
    ASSERT_TRUE(session.Expect("> When CPU usage for PID"));
    // Waited for apart from the line's beginning, so the text between the two is left open. The
    // typed blanks around 80 must be gone.
    ASSERT_TRUE(session.Expect("is > 80%"));
    // The summary shows the placeholder as typed; it is not replaced at this point.
    addTrigger(session, 3, Script, 0, "Check-Health <PID>");
    ASSERT_TRUE(session.Expect("> When script (Check-Health <PID>) return code != 0"));
    // An empty value is refused and asked again.
    ASSERT_TRUE(session.Expect("4° Trigger name"));
    session.Send(std::string(down) + std::string(down) + "\r");  // Thread Count
    ASSERT_TRUE(session.Expect("4° Trigger operator"));
    session.Send("\r");
    ASSERT_TRUE(session.Expect("4° Trigger value"));
    // The refusal keeps the same question open, so the 200 that follows is typed without choosing
    // name and operator again.
    session.Send("\r");
    ASSERT_TRUE(session.Expect("Value is required"));
    session.Send("200\r");
    ASSERT_TRUE(session.Expect("> "));
    done(session, 5);
    ASSERT_TRUE(session.Expect("Action script to run?"));
    session.Send(ctrlC);
    ASSERT_TRUE(session.Expect("Can't read option Action"));
    EXPECT_EQ(exitStatus(session), 1);
}

// The value question itself accepts any text that is not empty; the number is parsed afterwards,
// and a failure there ends the command instead of asking again.
TEST_F(InteractiveTest, BadNumericValueEndsWithTheParserError) {
    auto session = start();
    chooseRuntime(session, runtime->Pid());
    addTrigger(session, 1, Cpu, 0, "abc");
    // The fatal line carries the parser's own words, after the level and the seconds since start.
    ASSERT_TRUE(session.Expect("FATA"));
    ASSERT_TRUE(session.Expect("] parsing \"abc\": invalid syntax"));
    EXPECT_EQ(exitStatus(session), 1);
    EXPECT_TRUE(reports(runtime->Pid()).empty());
}

// The other tests show 1 accepted, so this is the value just below the limit.
TEST_F(InteractiveTest, TimeBelowOneSecondIsRefused) {
    auto session = start();
    chooseRuntime(session, runtime->Pid());
    addTrigger(session, 1, Time, 0, "0");
    ASSERT_TRUE(session.Expect("FATA"));
    EXPECT_EQ(exitStatus(session), 1);
    // The refusal must come before the check period is adapted to the trigger, or a period of 0
    // would be announced first.
    EXPECT_EQ(session.Output().find("Check Period changed"), std::string::npos);
}

TEST_F(InteractiveTest, OccurrencesAnswers) {
    // A session with a time trigger and an action, answering the occurrences question.
    const auto answerOccurrences = [this](const std::string& answer) {
        // Uses EXPECT throughout because the lambda returns the session, and ASSERT compiles only
        // in functions returning void.
        auto session = start();
        chooseRuntime(session, runtime->Pid());
        addTrigger(session, 1, Time, 0, "1");
        done(session, 2);
        EXPECT_TRUE(session.Expect("Action script to run?"));
        session.Send("true\r");
        EXPECT_TRUE(session.Expect("Ocurrences (0=Forever)"));
        session.Send(answer + "\r");
        return session;
    };
    // "x" is no whole number.
    {
        // This session ends before any watch starts, so the reports counted at the end of the test
        // all come from the second one.
        auto session = answerOccurrences("x");
        ASSERT_TRUE(session.Expect("Can't read option ocurrences"));
        EXPECT_EQ(exitStatus(session), 1);
    }
    // 0 watches until a signal ends it.
    auto session = answerOccurrences("0");
    ASSERT_TRUE(session.Expect("Run as Daemon?"));
    session.Send("\r");
    ASSERT_TRUE(session.Expect("Action output saved to"));
    ASSERT_TRUE(session.Expect("Action output saved to"));
    // Sent after two outputs were seen: a watch limited to one occurrence would have ended after
    // the first.
    session.Signal(SIGINT);
    ASSERT_TRUE(session.Expect("Stop watching PID"));
    EXPECT_EQ(exitStatus(session), 0);
    // A lower bound, as another report may be written before the signal takes effect.
    EXPECT_GE(reports(runtime->Pid()).size(), 2U);
}

TEST_F(InteractiveTest, InterruptOrEndAtEachQuestionFails) {
    // The questions in order, each with its prompt and an answer that leads on.
    const std::vector<std::pair<std::string, std::string>> questions = {
        {"? Varn Runtime?", ""},                                      // answered by chooseRuntime
        {"1° Trigger name", std::string(down) + down + down + "\r"},  // Time (seconds)
        {"1° Trigger operator", "\r"},
        {"1° Trigger value", "60\r"},
        {"2° Trigger name", std::string(up) + "\r"},  // Done
        {"Action script to run?", "true\r"},
        {"Ocurrences (0=Forever)", "\r"},
        {"Run as Daemon?", ""},
    };
    struct Case {
        std::size_t at;  ///< the question that gets the key
        const char* key;
        const char* message;
    };
    // The number is an index into questions, so both lists must keep the same order. For example,
    // 4 answers questions 0 to 3, then presses the key at "2° Trigger name"; that is a name
    // question again, hence the same message as for 1.
    const Case cases[] = {
        {0, ctrlC, "Can't read option Runtime"},
        {1, ctrlC, "Can't read option Trigger names"},
        {2, ctrlC, "Can't read option Trigger operator"},
        {3, ctrlC, "Can't read option Trigger value"},
        {4, ctrlC, "Can't read option Trigger names"},
        {5, ctrlC, "Can't read option Action"},
        {6, ctrlC, "Can't read option ocurrences"},
        {7, ctrlC, "Can't read option Daemon"},
        {5, ctrlD, "Can't read option Action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto session = start();
        for (std::size_t i = 0; i < c.at; ++i) {
            // The runtime's place in the menu varies, so no fixed keys can answer this question.
            // With at 0 the loop does not run and the key goes straight to the runtime menu.
            if (i == 0) {
                chooseRuntime(session, runtime->Pid());
                continue;
            }
            EXPECT_TRUE(session.Expect(questions[i].first));
            session.Send(questions[i].second);
        }
        EXPECT_TRUE(session.Expect(questions[c.at].first));
        session.Send(c.key);
        EXPECT_TRUE(session.Expect(c.message)) << session.Output();
        EXPECT_EQ(exitStatus(session), 1);
        // An aborted question must restore the terminal just as a completed session does.
        EXPECT_TRUE(SameModes(session.Settings(), session.InitialSettings()));
    }
}

TEST(InteractiveAloneTest, NoRuntimeRunningAsksNothing) {
    // A pid namespace of its own hides every runtime on the machine, other tests' ones too.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    // Creating a pid namespace takes privileges; an ordinary user gets them inside a user
    // namespace. The options go right after the program name, ahead of the command to run.
    if (::geteuid() != 0) {
        argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    }
    argv.insert(argv.end(), {TREVLIN_BINARY, "--script", "interactive"});
    auto session = PtyProcess::Spawn(argv);
    const auto status = session.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    // Has to come before the status check: unshare reports its own failures under this prefix, and
    // its failing status could pass for the command's 1.
    if (session.Output().find("unshare:") != std::string::npos) {
        GTEST_SKIP() << "no pid namespace available: " << session.Output();
    }
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(session.Output().find("No Varn runtime running"), std::string::npos);
    EXPECT_EQ(session.Output().find("Varn Runtime?"), std::string::npos);
}

// Needs the fixture although it uses no member: with no runtime running, the command would stop
// before its first question.
TEST_F(InteractiveTest, InputThatIsNoTerminalFailsAtOnce) {
    const char* argv[] = {TREVLIN_BINARY, "--script", "interactive", nullptr};
    auto session = PtyProcess::Fork([&] {
        // Replaces standard input alone, so the messages still arrive on the pseudo-terminal where
        // Expect reads them.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::execv(argv[0], const_cast<char* const*>(argv));
        // Reached only if execv fails; 127 then differs from the 1 expected below.
        return 127;
    });
    ASSERT_TRUE(session.Expect("Can't read option Runtime"));
    EXPECT_EQ(exitStatus(session), 1);
}

TEST_F(InteractiveTest, MenusReadCorrectlyAtEightyAndFortyColumns) {
    for (const unsigned short columns : std::array<unsigned short, 2>{80, 40}) {
        SCOPED_TRACE(columns);
        auto session = start(columns);
        const int position = chooseRuntime(session, runtime->Pid());
        addTrigger(session, 1, Time, 0, "5");
        ASSERT_TRUE(session.Expect("2° Trigger name"));
        session.Send(down);
        ASSERT_TRUE(session.Expect("> CPU Usage (%)"));
        session.Send(up);
        // The first move up returns from CPU to Heap, the second wraps round to "Done".
        session.Send(up);
        ASSERT_TRUE(session.Expect("> Done"));

        // The menu as it stands after the selection moved twice: one marked line, no remains.
        VirtualScreen moving(columns, 50);
        // Replays the whole output, cursor movements included, to get what a user would see rather
        // than what was written.
        moving.Feed(session.Output());
        const auto lines = moving.Lines();
        // Guards the subtraction below, which would point before the first line. Eight is the
        // question plus six kinds plus "Done".
        ASSERT_GE(lines.size(), 8U);
        const std::vector<std::string> menu(lines.end() - 8, lines.end());
        EXPECT_EQ(menu,
                  (std::vector<std::string>{"? 2° Trigger name", "  Heap Usage (%)",
                                            "  CPU Usage (%)", "  Thread Count", "  Time (seconds)",
                                            "  Script", "  Connections Count", "> Done"}));
        session.Send("\r");
        ASSERT_TRUE(session.Expect("Action script to run?"));
        session.Send(ctrlC);
        EXPECT_EQ(exitStatus(session), 1);

        // What stays on the screen: one line per answered question, nothing cut in the middle of
        // a word by wrapping, and no option lines left behind.
        VirtualScreen after(columns, 50);
        after.Feed(session.Output());
        const std::string text = after.Text();
        const std::string runtimeLine =
            fmt::format("? Varn Runtime? [use arrows and enter to select] {} | PID {}", position,
                        runtime->Pid());
        // With a one-digit position and a five-digit pid the line takes 62 columns, which fits 80
        // but not 40. There it is cut to 39 columns, ellipsis included, so it never wraps.
        if (columns == 80) {
            EXPECT_NE(text.find(runtimeLine), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("? Varn Runtime? [use arrows and enter …\n"), std::string::npos)
                << text;
        }
        EXPECT_NE(text.find("? 1° Trigger name Time (seconds)\n"
                            "? 1° Trigger operator =\n"
                            "? 1° Trigger value 5\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("? 2° Trigger name Done\n"), std::string::npos) << text;
        // Two leading blanks mark an option that is not selected, so finding this text means that
        // part of a menu was not erased.
        EXPECT_EQ(text.find("  Heap Usage (%)"), std::string::npos) << text;
        std::size_t runtimeLines = 0;
        for (auto at = text.find("| PID"); at != std::string::npos;
             at = text.find("| PID", at + 1)) {
            ++runtimeLines;
        }
        // More than one at 80 columns would be leftover menu lines; at 40 the cut falls before the
        // pid, so none remains.
        EXPECT_EQ(runtimeLines, columns == 80 ? 1U : 0U) << text;
    }
}

}  // namespace
}  // namespace trevlin::test
