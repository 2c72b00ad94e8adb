// The script trigger with real child processes.
#include "watcher/triggers/triggerScript.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/commandRunner.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::watcher::triggers {
namespace {

/// A temporary directory holding "check.sh": it prints its arguments, each followed by "|", and
/// exits with the status given as its first argument.
class ScriptTriggerTest : public ::testing::Test {
protected:
    // The script is started directly, so it needs the execute bit. The triggers split their script
    // text at whitespace, so the path of the temporary directory must not contain any.
    void SetUp() override {
        check = tmp.WriteFile("check.sh", "#!/bin/sh\nprintf '%s|' \"$@\"\nexit \"$1\"\n");
        ASSERT_EQ(::chmod(check.c_str(), 0700), 0);
        dir = tmp.Path();
        process.Pid = 4242;
    }

    // Searches each captured entry on its own. An entry may span several lines, so the text may
    // contain line breaks but must not reach across two entries.
    bool logged(std::string_view text) const {
        for (const std::string& line : log.Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    test::TempDir tmp;
    test::LogCapture log{true};
    platform::LinuxCommandRunner runner;
    processlocator::VarnProcess process;
    std::string dir;
    std::string check;
};

// Firing means anything but a clean exit: a status other than 0 and a program that can't be
// started count alike. Only the case that runs check.sh with 0 stays quiet.
TEST_F(ScriptTriggerTest, FiresWhenTheScriptFailsOrCannotStart) {
    const struct {
        std::string script;
        bool fires;
    } cases[] = {
        {check + " 3", true},
        {check + " 0", false},
        {"trevlin-no-such-program 0", true},
        {" " + check + " 0", true},  // leading whitespace: empty program name
        {dir, true},                 // a directory cannot be run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptTrigger trigger(runner, c.script, ".", &process);
        // Every check runs the script anew.
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
}

// The two spaces and the tab show the splitting: the script receives four arguments, and the log
// joins them with single spaces. Both <PID> are replaced, and <WORKDIR> becomes the "." given to
// the trigger. ToString and ToArg keep the text as written, so the expression can be used again.
TEST_F(ScriptTriggerTest, ReplacesPlaceholdersInTheRunButNotInItsDescription) {
    const std::string script = check + " 0  <PID>\t<WORKDIR> <PID>";
    ScriptTrigger trigger(runner, script, ".", &process);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_TRUE(logged("\tscript [" + check + " 0 4242 . 4242], output:\n0|4242|.|4242|"));
    EXPECT_EQ(trigger.ToString(), "When script (" + script + ") return code != 0 ");
    EXPECT_EQ(trigger.ToArg(), "script=" + script);
}

TEST_F(ScriptTriggerTest, LogsTheFirst64KiBOfOutputAndHowMuchWasLeftOut) {
    const std::string chatty = tmp.WriteFile(
        "chatty.sh", "head -c 65536 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero\n");
    // The script writes 65536 times "a" and then 1000 zero bytes, so the cut falls exactly between
    // them. Going through sh, it needs no execute bit.
    ScriptTrigger trigger(runner, "sh " + chatty, ".", &process);
    // Output beyond the limit is no failure: the script ends with 0 and the trigger doesn't fire.
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_TRUE(
        logged("output:\n" + std::string(65536, 'a') + "\n[1000 more bytes of output left out]"));
}

TEST_F(ScriptTriggerTest, ScriptPastItsTimeLimitIsEndedAndFires) {
    // Ends with status 0 once told to terminate: only the time limit makes it fail.
    const std::string slow =
        tmp.WriteFile("slow.sh", "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done\n");
    // The script sleeps in short steps because a shell runs a trap only after its foreground
    // command has ended.
    ScriptTrigger trigger(runner, "sh " + slow, ".", &process);
    trigger.TimeLimit = std::chrono::seconds(1);
    EXPECT_TRUE(trigger.IsTriggered());
    EXPECT_TRUE(logged("reached its time limit of 1 seconds and was stopped; it counts as failed"));
}

TEST_F(ScriptTriggerTest, NeverRunsWithoutAWatchedProcess) {
    // Status 3 would fire if the script ran, so false together with the missing output shows that
    // it wasn't started.
    ScriptTrigger trigger(runner, check + " 3", ".", nullptr);
    EXPECT_FALSE(trigger.IsTriggered());
    EXPECT_TRUE(logged("script won't run, VarnProcess is nil."));
    EXPECT_FALSE(logged("output:"));
}

}  // namespace
}  // namespace trevlin::watcher::triggers
