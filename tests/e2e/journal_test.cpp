// The log through the built binary when standard error is the systemd journal's stream (as
// JOURNAL_STREAM names it): every line starts with its priority and has no colours; elsewhere the
// lines stay as they were. A watch names the wall-clock start of its log's relative seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/log.hpp"

namespace trevlin::test {
namespace {

class Journal : public SharedRuntimeTest {
protected:
    /// Runs trevlin with args, standard error going to a file, and returns that file's content.
    /// JOURNAL_STREAM names the file's device and inode, plus inodeOffset on the inode.
    std::string run(const std::vector<std::string>& args, int inodeOffset, int& status) {
        const std::string log = dir.File("stderr");
        std::vector<std::string> shellArgs = {
            "-c",
            "exec 2>\"$LOG\"; set -- $(stat -L -c '%d %i' /proc/self/fd/2) \"$@\"; "
            "JOURNAL_STREAM=$1:$(($2 + $OFFSET)) && export JOURNAL_STREAM && shift 2 && "
            "exec \"$TREVLIN\" \"$@\"",
            "sh"};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        RunOptions options;
        options.Env = {
            {"LOG", log}, {"OFFSET", std::to_string(inodeOffset)}, {"TREVLIN", TREVLIN_BINARY}};
        const RunResult r = RunProgram("/bin/sh", shellArgs, options);
        EXPECT_FALSE(r.TimedOut);
        status = r.ExitStatus.value_or(-1);
        return ReadFile(log);
    }

    std::vector<std::string> watch(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"watch", "-d", "--script", "-p", pid,   "-c",
                                         "1",     "-o", "1",        "-a", "true"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    TempDir dir;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(Journal, EachLineStartsWithItsPriorityWithoutColours) {
    int status = 0;
    // A script trigger that runs out of time logs a warning and fires; debug is on.
    const auto before = std::chrono::system_clock::now();
    const std::string err =
        run(watch({"-t", "script=sleep 30", "--timeout", "1", "-w", dir.Path()}), 0, status);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    // Every line starts with a priority; a line that starts an entry has the level's own (the
    // further lines of an entry of several lines carry its priority alone).
    const std::regex line("<([3467])>(?:(FATA|ERRO|WARN|INFO|DEBU|TRAC)\\[[0-9]{4,}\\] )?.*");
    const std::map<std::string, std::string> priority = {
        {"FATA", "3"}, {"ERRO", "3"}, {"WARN", "4"}, {"INFO", "6"}, {"DEBU", "7"}, {"TRAC", "7"}};
    std::map<std::string, int> seen;
    for (const std::string& each : linesOf(err)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(each, m, line)) << each << "\nin\n" << err;
        if (m[2].matched) {
            EXPECT_EQ(m[1].str(), priority.at(m[2].str())) << each;
            ++seen[m[2].str()];
        }
    }
    EXPECT_GT(seen["WARN"], 0) << err;
    EXPECT_GT(seen["INFO"], 0) << err;
    EXPECT_GT(seen["DEBU"], 0) << err;

    // The watch names the start of the seconds, in UTC, once.
    const std::regex start(
        "<6>INFO\\[[0-9]{4,}\\] Log times are seconds since "
        "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} UTC) *");
    std::vector<std::string> starts;
    for (const std::string& each : linesOf(err)) {
        std::smatch m;
        if (std::regex_match(each, m, start)) {
            starts.push_back(m[1].str());
        }
    }
    ASSERT_EQ(starts.size(), 1u) << err;
    // Between the test's own readings of the clock, to the millisecond.
    using std::chrono::floor;
    using std::chrono::milliseconds;
    EXPECT_LE(util::log::FormatUTCMillis(floor<milliseconds>(before)), starts.front());
    EXPECT_GE(util::log::FormatUTCMillis(after), starts.front());
    EXPECT_LT(err.find("Log times are seconds since"), err.find("Watching started.")) << err;

    // A fatal end is an error for the journal too.
    const std::string fatal = run(watch({"-t", "time=5", "-w", dir.File("none")}), 0, status);
    EXPECT_EQ(status, 1) << fatal;
    EXPECT_TRUE(std::regex_search(
        fatal, std::regex("(^|\n)<3>FATA\\[[0-9]{4,}\\] Can't start the watch: ")))
        << fatal;
}

TEST_F(Journal, AnotherStreamKeepsTheLinesAsTheyWere) {
    int status = 0;
    // JOURNAL_STREAM inherited from a service, but standard error is something else.
    const std::string err = run(watch({"-t", "time=5", "-w", dir.File("none")}), 1, status);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err.find("<3>"), std::string::npos) << err;
    EXPECT_NE(err.find("\x1b[31mFATA\x1b[0m["), std::string::npos) << err;
    EXPECT_NE(err.find("] Can't start the watch: "), std::string::npos) << err;
}

// A runtime whose command line is longer than the journal takes as one line, with a
// priority prefix where the journal would start its next piece: each such text is cut at 4 KiB
// in the log, so no line comes near the journal's 48 KiB and the prefix never starts one.
TEST_F(Journal, AnotherUsersLongTextsAreCutInTheLog) {
    const std::string bait = "<0>emergency";
    // As long as the journal's cut, counted from the start of the debug line's braces.
    const std::string padding = "-Dpadding=" + std::string(49000, 'a') + bait;
    SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", padding};
    auto longRuntime = SampleRuntime::Start(options);
    ASSERT_TRUE(longRuntime) << longRuntime.error().Message;
    std::size_t cmdLength = 0;
    for (const std::string& word : longRuntime->Args()) {
        cmdLength += word.size() + 1;
    }
    --cmdLength;

    int status = 0;
    const std::string pids = run({"pids", "-d", "--script"}, 0, status);
    EXPECT_EQ(status, 0) << pids.substr(0, 2000);
    const std::string watched =
        run({"watch", "-d", "--script", "-p", std::to_string(longRuntime->Pid()), "-c", "1", "-o",
             "1", "-a", "true", "-t", "time=1", "-w", dir.Path()},
            0, status);
    EXPECT_EQ(status, 0) << watched.substr(0, 2000);
    for (const std::string& err : {pids, watched}) {
        EXPECT_EQ(err.find(bait), std::string::npos);
        for (const std::string& each : linesOf(err)) {
            EXPECT_LT(each.size(), 16U * 1024U) << each.substr(0, 200);
        }
    }
    EXPECT_NE(pids.find(fmt::format("a\u2026 ({} bytes)", cmdLength)), std::string::npos)
        << pids.substr(0, 2000);
}

}  // namespace
}  // namespace trevlin::test
