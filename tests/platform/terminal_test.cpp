// The termios terminal on a real pseudo-terminal: keys in, raw mode while asking, and the
// settings back afterwards whether the prompt was answered, failed, or its process was signalled.
#include "platform/linux/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cmd/prompt.hpp"
#include "tests/support/pty.hpp"

namespace trevlin::platform {
namespace {

using test::PtyOptions;
using test::PtyProcess;
using test::SameModes;

// Each test forks a child that runs a real prompt on a pseudo-terminal while the parent plays the
// user: it waits for screen text, sends keys or a signal, then collects the wait status. The child
// can report only through what it prints and how it ends, so the checks stay in the parent.
// Waiting for the prompt text before acting matters, because the terminal is then expected to be
// in its asking mode. Settings are compared after the child has ended, when it can no longer
// change them.
void say(const std::string& text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

/// The child: reports the width, asks a yes/no question and reports the outcome in its exit status
/// (10 yes, 11 no, 12 failed, with the error text on the screen).
int confirmChild() {
    LinuxTerminal terminal;
    say("width=" + std::to_string(terminal.Width()) + "\r\n");
    auto answer = cmd::prompt::Confirm(terminal, {"Proceed?", false, ""});
    if (!answer) {
        say("error: " + answer.error().Message + "\r\n");
        return 12;
    }
    return *answer ? 10 : 11;
}

int selectChild() {
    LinuxTerminal terminal;
    auto answer = cmd::prompt::Select(terminal, {"Pick", {"first", "second"}, "", true});
    say(answer ? "chose " + *answer + "\r\n" : "error: " + answer.error().Message + "\r\n");
    return answer ? 10 : 12;
}

TEST(LinuxTerminalTest, AnswersAndFailuresRestoreTheSettings) {
    struct Case {
        const char* name;
        const char* keys;
        int exitStatus;
        const char* shown;
    };
    const Case cases[] = {
        {"yes", "y\r", 10, "? Proceed? Yes"},
        {"default no", "\r", 11, "? Proceed? No"},
        {"Ctrl+C", "\x03", 12, "error: interrupted"},
        {"Ctrl+D", "\x04", 12, "error: end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyOptions options;
        options.Columns = 40;
        auto child = PtyProcess::Fork(confirmChild, options);
        ASSERT_TRUE(child.Expect("width=40"));
        ASSERT_TRUE(child.Expect("? Proceed? (y/N) "));
        const termios asking = child.Settings();
        // With ISIG off, Ctrl+C reaches the prompt as the byte 0x03 instead of raising SIGINT,
        // which is why that case expects exit status 12 and not a death by signal. With ICANON
        // off, Ctrl+D likewise arrives as the byte 0x04.
        EXPECT_EQ(asking.c_lflag & (ICANON | ECHO | ISIG), 0U);
        child.Send(c.keys);
        ASSERT_TRUE(child.Expect(c.shown));
        const auto status = child.Wait();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus);
        EXPECT_TRUE(SameModes(child.Settings(), child.InitialSettings()));
    }
}

TEST(LinuxTerminalTest, EndingSignalRestoresTheSettingsThenEnds) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto child = PtyProcess::Fork(selectChild);
        // The menu must be on screen before the signal goes out; an earlier signal could end the
        // child before it had changed any settings, and the test would prove nothing.
        ASSERT_TRUE(child.Expect("> first"));
        child.Signal(signal);
        const auto status = child.Wait();
        ASSERT_TRUE(status);
        // A child that caught the signal and then exited with a code of its own would fail here:
        // it has to die of the signal itself.
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), signal);
        EXPECT_TRUE(SameModes(child.Settings(), child.InitialSettings()));
        // The hidden cursor of the menu is shown again.
        EXPECT_NE(child.Unmatched().find("\x1b[?25h"), std::string::npos);
    }
}

TEST(LinuxTerminalTest, ChoiceMovesWithArrowKeys) {
    auto child = PtyProcess::Fork(selectChild);
    ASSERT_TRUE(child.Expect("> first"));
    child.Send("\x1b[B");
    ASSERT_TRUE(child.Expect("> second"));
    child.Send("\r");
    ASSERT_TRUE(child.Expect("chose second"));
    ASSERT_TRUE(child.Wait());
    EXPECT_TRUE(SameModes(child.Settings(), child.InitialSettings()));
}

TEST(LinuxTerminalTest, InputThatIsNoTerminalFailsAtOnce) {
    // Only standard input is replaced, so the error text still reaches the pseudo-terminal where
    // Expect looks for it.
    auto child = PtyProcess::Fork([] {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        return confirmChild();
    });
    ASSERT_TRUE(child.Expect("error: standard input is not a terminal"));
    const auto status = child.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 12);
}

}  // namespace
}  // namespace trevlin::platform
