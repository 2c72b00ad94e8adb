// Which process `trevlin watch` takes: only one of the user named with --user, as root --match only
// with --user and a pid file only from a path that nobody but root and the runtime's user could
// have written; a test run only for one runtime; `pids --json` with every control escaped.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RuntimeChoice = SharedRuntimeTest;

std::string ownUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The runtime runs as the test's user: asked for as another user (by name or by id) it is not
// taken, whichever selector names it, in a watch and in a test run; asked for as its own user
// (by name or by id) it is.
TEST(RuntimeChoiceUser, OnlyARuntimeOfTheUserAskedForIsTaken) {
    // A runtime of its own, whose command line no other test's runtime holds.
    const std::string tag = fmt::format("-Dtrevlin.choice.user.{}", ::getpid());
    SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", tag};
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    TempDir dir;
    const std::string pidFile = dir.WriteFile("runtime.pid", pid + "\n");
    const std::string me = ownUserName();
    const std::vector<std::vector<std::string>> selectors = {
        {"--pid", pid}, {"--pid-file", pidFile}, {"--match", tag}};
    const struct {
        std::string name;
        std::string user;
        bool taken;
    } users[] = {
        {"another user by name", "nobody", false},
        {"another user by id", "65534", false},
        {"its own user by name", me, true},
        {"its own user by id", std::to_string(::geteuid()), true},
    };
    for (const auto& selector : selectors) {
        for (const auto& u : users) {
            for (const bool test : {false, true}) {
                SCOPED_TRACE(fmt::format("{} {}, {}{}", selector[0], selector[1], u.name,
                                         test ? ", --test" : ""));
                TempDir work;
                const std::string marker = work.File("action-ran");
                std::vector<std::string> args = {"watch", "--script", "--user", u.user};
                args.insert(args.end(), selector.begin(), selector.end());
                args.insert(args.end(), {"-t", "time=1", "-c", "1", "-a",
                                         "touch " + marker + "-<PID>", "-w", work.Path()});
                if (test) {
                    args.emplace_back("--test");
                }
                const RunResult r = RunTrevlin(args);
                const std::string err = StripColours(r.Err);
                const std::string ran = marker + "-" + pid;
                if (u.taken) {
                    EXPECT_EQ(r.ExitStatus, 0) << err;
                    EXPECT_TRUE(fs::exists(ran)) << err;
                    continue;
                }
                EXPECT_EQ(r.ExitStatus, 1) << err;
                EXPECT_NE(
                    err.find(fmt::format("process {} runs as {}, not as {}", pid, me, u.user)),
                    std::string::npos)
                    << err;
                EXPECT_FALSE(fs::exists(ran));
                EXPECT_TRUE(namesIn(work.Path()).empty()) << err;
            }
        }
    }
}

// Any user can start a process whose command line holds a text: root's watch does not pick one
// by its text alone.
TEST_F(RuntimeChoice, AsRootMatchNeedsUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the rule holds for root only";
    }
    TempDir work;
    for (const bool test : {false, true}) {
        SCOPED_TRACE(test ? "--test" : "watch");
        std::vector<std::string> args = {
            "watch", "--match",  "-Dvarn.home=", "-t", "time=1", "-a", "touch " + work.File("ran"),
            "-w",    work.Path()};
        if (test) {
            args.emplace_back("--test");
        }
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_NE(r.Err.find("Error: flag \"match\" needs \"user\" when trevlin runs as root: any "
                             "user can start a process whose command line holds the text"),
                  std::string::npos)
            << r.Err;
        EXPECT_FALSE(fs::exists(work.File("ran")));
    }
}

// Whoever could have written a pid file, or put another file or a link in its place, chooses the
// process root's action runs against. Each way is refused, naming the file and the reason; the
// same pid in root's own file in root's own directory is taken.
TEST_F(RuntimeChoice, AsRootAPidFileIsTakenOnlyWhenNobodyElseCouldHaveWrittenIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the files must belong to root and to another user";
    }
    TempDir dir;
    // The temporary directory is root's and lies right in the sticky /tmp: that much passes.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string good = dir.WriteFile("good/runtime.pid", pid + "\n");
    const std::string inTmp = fmt::format("/tmp/trevlin-test-{}.pid", ::getpid());
    WriteFile(inTmp, pid + "\n");
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeInTmp{inTmp};
    const std::string groupDir = dir.WriteFile("group/runtime.pid", pid + "\n");
    ASSERT_EQ(::chmod(dir.File("group").c_str(), 0775), 0);
    const std::string usersDir = dir.WriteFile("users/runtime.pid", pid + "\n");
    ASSERT_EQ(::chown(dir.File("users").c_str(), 65534, 65534), 0);
    const std::string groupFile = dir.WriteFile("good/group.pid", pid + "\n");
    ASSERT_EQ(::chmod(groupFile.c_str(), 0664), 0);
    const std::string linkedFile = dir.File("good/linked.pid");
    fs::create_symlink("runtime.pid", linkedFile);
    fs::create_directory_symlink("good", dir.File("linked"));
    const std::string linkedDir = dir.File("linked/runtime.pid");
    const std::string old = dir.WriteFile("good/old.pid", pid + "\n");
    ASSERT_EQ(RunProgram("touch", {"-d", "2001-01-01", old}).ExitStatus, 0);

    const struct {
        std::string path;
        std::string reason;  // empty: taken
    } cases[] = {
        {good, ""},
        {inTmp, "is right in /tmp, which every user may write into"},
        {groupDir,
         fmt::format("is in the directory {}, which other users may write", dir.File("group"))},
        {usersDir, fmt::format("is in the directory {} of uid 65534, neither root nor the user "
                               "of process {} (uid 0)",
                               dir.File("users"), pid)},
        {groupFile, "may be written by its group"},
        {linkedFile, "is reached through the symbolic link " + linkedFile},
        {linkedDir, "is reached through the symbolic link " + dir.File("linked")},
        {old, fmt::format("was last written before process {} started, so its pid may have been "
                          "used again",
                          pid)},
    };
    for (const auto& c : cases) {
        for (const bool test : {false, true}) {
            SCOPED_TRACE(c.path + (test ? ", --test" : ""));
            TempDir work;
            std::vector<std::string> args = {"watch", "--script", "--pid-file", c.path,
                                             "-t",    "time=1",   "-c",         "1",
                                             "-a",    "true",     "-w",         work.Path()};
            if (test) {
                args.emplace_back("--test");
            }
            const RunResult r = RunTrevlin(args);
            const std::string err = StripColours(r.Err);
            if (c.reason.empty()) {
                EXPECT_EQ(r.ExitStatus, 0) << err;
                continue;
            }
            EXPECT_EQ(r.ExitStatus, 1) << err;
            EXPECT_NE(err.find(fmt::format("No Varn runtime whose pid is in {}: pid file {} {}",
                                           c.path, c.path, c.reason)),
                      std::string::npos)
                << err;
            EXPECT_TRUE(namesIn(work.Path()).empty()) << err;
        }
    }
}

// A test run stands for one runtime: when the selector names none, or more than one, it says so
// as a watch does and never runs the action, whose <PID> would otherwise be 0 (to jcmd: every
// runtime on the machine).
TEST_F(RuntimeChoice, TestModeRunsTheActionOnlyForOneRuntime) {
    TempDir dir;
    const std::string missing = dir.File("missing.pid");
    const std::string noRuntime = dir.WriteFile("init.pid", "1\n");
    const std::string tag = fmt::format("-Dtrevlin.choice.{}=", ::getpid());
    SampleRuntimeOptions options;
    options.JavaOptions = {"-Xmx64m", tag + "a"};
    auto first = SampleRuntime::Start(options);
    ASSERT_TRUE(first) << first.error().Message;
    options.JavaOptions = {"-Xmx64m", tag + "b"};
    auto second = SampleRuntime::Start(options);
    ASSERT_TRUE(second) << second.error().Message;
    const std::string me = std::to_string(::geteuid());
    const std::int32_t low = std::min(first->Pid(), second->Pid());
    const std::int32_t high = std::max(first->Pid(), second->Pid());

    const struct {
        std::vector<std::string> selector;
        std::string reason;
        bool listed;
    } cases[] = {
        {{"--match", tag + "nothing"},
         fmt::format("No Varn runtime that matches \"{}nothing\"", tag),
         true},
        {{"--match", tag}, fmt::format("2 runtimes match \"{}\": {}, {}", tag, low, high), true},
        {{"--pid-file", missing},
         fmt::format("No Varn runtime whose pid is in {}: pid file: reading {} failed: No such "
                     "file or directory",
                     missing, missing),
         true},
        {{"--pid-file", noRuntime}, "No Varn runtime whose pid is in " + noRuntime, true},
        {{"--pid", "0"}, "Process ID 0 not found or it's not a Varn process.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir work;
        std::vector<std::string> args = {"watch", "--test", "--script", "--user", me};
        args.insert(args.end(), c.selector.begin(), c.selector.end());
        args.insert(args.end(),
                    {"-t", "time=1", "-a", "touch " + work.File("ran-<PID>"), "-w", work.Path()});
        const RunResult r = RunTrevlin(args);
        const std::string err = StripColours(r.Err);
        EXPECT_EQ(r.ExitStatus, 1) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(err.find("Test mode."), std::string::npos) << err;
        EXPECT_EQ(err.find("ran-0"), std::string::npos) << err;
        EXPECT_TRUE(namesIn(work.Path()).empty()) << err;
        if (c.listed) {
            EXPECT_NE(err.find("Available Varn processes:"), std::string::npos) << err;
            EXPECT_NE(r.Out.find(fmt::format("{} ", first->Pid())), std::string::npos) << r.Out;
        }
    }
}

// A follow that starts waiting has no runtime yet: its action is shown as written, with no pid
// of 0 in its place.
TEST_F(RuntimeChoice, AWaitingFollowShowsTheActionAsWritten) {
    TempDir work;
    const std::string tag = fmt::format("-Dtrevlin.choice.waiting.{}", ::getpid());
    auto watch = BackgroundProgram::StartTrevlin(
        {"watch", "--script", "--follow", "--match", tag, "--user", std::to_string(::geteuid()),
         "-t", "time=1", "-a", "echo acting on <PID>", "-w", work.Path()});
    ASSERT_TRUE(watch) << watch.error().Message;
    EXPECT_TRUE(watch->WaitForErr("  Action: `echo acting on <PID>`")) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait(60s);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(StripColours(r.Err).find("acting on 0"), std::string::npos) << r.Err;
}

// A runtime home whose name carries the C1 controls CSI and OSC and a BEL, as any user can name a
// directory: `pids --json` writes each as a \u escape, as it writes the C0 controls.
TEST(RuntimeChoiceTexts, PidsJsonEscapesEveryControl) {
    TempDir dir;
    const std::string home = dir.File(
        "rt\xc2\x9b"
        "2Jhome\xc2\x9d"
        "0;owned\x07");
    fs::create_directories(home + "/lib/boot");
    fs::create_directories(home + "/apps");
    SampleRuntimeOptions options;
    options.Home = home;
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const RunResult r = RunTrevlin({"pids", "--json"});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string shown = dir.Path() + R"(/rt\u009b2Jhome\u009d0;owned\u0007)";
    EXPECT_NE(r.Out.find("\"varn_home\": \"" + shown + "\""), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(r.Out.find("\xc2\x9d"), std::string::npos);
    EXPECT_EQ(r.Out.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace trevlin::test
