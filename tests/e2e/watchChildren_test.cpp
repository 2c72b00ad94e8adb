// The built binary and the programs a watch starts: the action's output streamed into its report,
// stop signals and time limits that end the action's whole process group, descendants that keep
// its output open, and checks that fall due while a program runs. After each the watch ends with
// status 0 and no child of trevlin is left running unless the test says so (and cleans it up).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/reapedRuntime.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string stoppedLine = "[trevlin] The action was stopped: the watch was asked to stop.\n";

// The value of a "Name:   <n> kB" line of /proc/<pid>/status, or 0.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::uint64_t statusKiB(std::int32_t pid, std::string_view name) {
    for (const auto& line :
         util::Split(ReadFile("/proc/" + std::to_string(pid) + "/status"), "\n")) {
        if (line.starts_with(std::string(name) + ":")) {
            const std::string_view value =
                util::Trim(std::string_view(line).substr(name.size() + 1));
            std::uint64_t kib = 0;
            std::from_chars(value.data(), value.data() + value.size(), kib);
            return kib;
        }
    }
    return 0;
}

// The process group of pid, or -1.
long groupOf(long pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    char state = 0;
    long parent = 0;
    long group = -1;
    std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group);
    return group;
}

// Whether pid names a process that has not ended (a zombie has ended).
bool alive(long pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Shell text that waits until the file go exists, at most a minute (in case the test fails first).
std::string waitFor(const std::string& go) {
    return "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
}

class WatchChildren : public ReapedRuntimeTest {
protected:
    // Starts a watch of the runtime with a one-second period and the given extra arguments.
    BackgroundProgram watch(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"watch", "-d", "--script", "-p",      pid,
                                         "-c",    "1",  "-w",       dir.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = BackgroundProgram::StartTrevlin(args);
        EXPECT_TRUE(started) << started.error().Message;
        return std::move(*started);
    }

    // Descendants that trevlin's kills ended come to this process (the subreaper) and are reaped
    // here; none may still run. A kill takes effect a moment after it is sent, so this polls.
    void expectNoChildrenLeft() {
        std::vector<std::int32_t> children;
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            children = ChildrenOf(getpid());
            std::erase(children, runtime->Pid());
            std::erase_if(children, [](std::int32_t child) {
                if (alive(child)) {
                    return false;
                }
                int status = 0;
                ::waitpid(child, &status, WNOHANG);
                return true;
            });
            if (children.empty()) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        ADD_FAILURE() << "left behind: " << ::testing::PrintToString(children);
    }

    TempDir scripts;
};

TEST_F(WatchChildren, LargeOutputGoesOutAsItComesWithoutBeingHeld) {
    // 128 MiB, then the action waits: everything it wrote must be out of trevlin before it ends.
    constexpr std::uint64_t size = 128u << 20;
    const std::string written = scripts.File("written");
    const std::string go = scripts.File("go");
    const std::string action = WriteScript(
        scripts, "big.sh",
        "head -c " + std::to_string(size) + " /dev/zero\ntouch '" + written + "'\n" + waitFor(go));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"report", {"-t", "time=1", "-o", "1", "-a", action}},
        {"--test", {"--test", "-t", "x", "-a", action}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(written);
        fs::remove(go);
        BackgroundProgram w = watch(c.args);
        ASSERT_TRUE(WaitForFile(written)) << w.Err();
        // What trevlin read from the pipe is already where it belongs, while the action runs.
        const auto delivered = [&] {
            const auto files = ReportsOf(dir.Path(), runtime->Pid());
            return c.args.front() == "--test"
                       ? w.Out().size()
                       : (files.empty() ? 0 : static_cast<std::size_t>(fs::file_size(files[0])));
        };
        // All of it has gone into the pipe, which holds 64 KiB; standard output may still buffer a
        // few KiB.
        EXPECT_GE(delivered(), size - (128u << 10));
        // Far below what holding the output would take: it never sat in trevlin's memory. Under
        // AddressSanitizer the binary's own allocator and shadow take about 100 MiB before any
        // output (`trevlin --version` peaks there); held whole, the output would add 128 MiB.
        EXPECT_LT(statusKiB(w.Pid(), "VmHWM"), sanitized ? 160u << 10 : 96u << 10);
        WriteFile(go, "");
        const RunResult r = w.Wait();
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        if (c.args.front() == "--test") {
            const std::string head = "OUTPUT:\n--------------------\n";
            const auto at = r.Out.find(head);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(r.Out.size(), at + head.size() + size + 23);
            EXPECT_TRUE(r.Out.ends_with(std::string(16, '\0') + "\n--------------------\n\n"));
        }
        for (const auto& file : ReportsOf(dir.Path(), runtime->Pid())) {
            // The process block, then the output: the block is the first thing in the file.
            std::string start(14, ' ');
            std::ifstream(file).read(start.data(), static_cast<std::streamsize>(start.size()));
            EXPECT_EQ(start, "+ VARN PROCESS");
            EXPECT_GT(fs::file_size(file), size);
            fs::remove(file);
        }
        expectNoChildrenLeft();
    }
}

TEST_F(WatchChildren, StopSignalGivesTheActionItsGraceThenEndsItsGroup) {
    struct Case {
        const char* name;
        std::vector<int> signals;
        std::string prelude;  // shell text run first by the action
    };
    // The action starts a background helper in its group, says it has begun and waits. One
    // signal: 10 s to finish, then SIGTERM. Two: at once, and an action that ignores SIGTERM is
    // killed 5 s later.
    const Case cases[] = {
        {"one signal", {SIGTERM}, ""},
        {"two signals", {SIGINT, SIGHUP}, "trap '' TERM\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const std::string go = work.File("go");
        const std::string action =
            WriteScript(work, "slow.sh",
                        c.prelude + "sleep 300 &\nhelper=$!\necho begun\necho $helper > '" +
                            work.File("helper") + "'\n" + waitFor(go) + "echo finished\n");
        BackgroundProgram w = watch({"-t", "time=1", "-o", "0", "-a", action});
        ASSERT_TRUE(w.WaitForErr("Executing")) << w.Err();
        ASSERT_TRUE(WaitForFile(work.File("helper"))) << w.Err();
        for (const int sig : c.signals) {
            w.Signal(sig);
        }
        const RunResult r = w.Wait();
        // The go-ahead comes only after trevlin has ended; on the way it would let the action
        // finish by itself.
        WriteFile(go, "");
        EXPECT_EQ(r.Signal, 0) << r.Err;
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find("Stop watching PID " + pid + ". Number of executions 1."),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("was stopped: the watch was asked to stop"), std::string::npos) << err;
        const auto files = ReportsOf(dir.Path(), runtime->Pid());
        ASSERT_EQ(files.size(), 1u) << err;
        EXPECT_TRUE(ReadFile(files[0]).ends_with("+\n\nbegun\n" + stoppedLine))
            << ReadFile(files[0]);
        fs::remove(files[0]);
        // The whole group went, the background helper included.
        expectNoChildrenLeft();
        EXPECT_FALSE(alive(std::atol(ReadFile(work.File("helper")).c_str())));
    }
}

TEST_F(WatchChildren, BackgroundDescendantHoldingTheOutputIsLeftRunning) {
    const std::string go = scripts.File("go");
    // The descendant keeps the action's output open until the test lets it go.
    const std::string action = WriteScript(
        scripts, "detach.sh",
        "( " + waitFor(go) + ") &\necho $! > '" + scripts.File("descendant") + "'\necho started\n");
    BackgroundProgram w = watch({"-t", "time=1", "-o", "1", "-a", action});
    const RunResult r = w.Wait();
    const long descendant = std::atol(ReadFile(scripts.File("descendant")).c_str());
    ASSERT_GT(descendant, 0);
    // Still there after trevlin has ended: trevlin went on without waiting for it.
    const bool leftRunning = alive(descendant);
    WriteFile(go, "");
    int status = 0;
    ::waitpid(static_cast<pid_t>(descendant), &status, 0);

    EXPECT_TRUE(leftRunning);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(StripColours(r.Err).find("still hold its output open"), std::string::npos) << r.Err;
    const auto files = ReportsOf(dir.Path(), runtime->Pid());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(ReadFile(files[0]).ends_with("+\n\nstarted\n"));
    expectNoChildrenLeft();
}

TEST_F(WatchChildren, TerminationBurstAlwaysEndsWithStatusZero) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        BackgroundProgram w = watch({"-t", "time=3600", "-o", "0", "-a", "true"});
        ASSERT_TRUE(w.WaitForErr("Watching started.")) << w.Err();
        for (int i = 0; i < 300; ++i) {
            w.Signal(SIGTERM);
        }
        const RunResult r = w.Wait();
        EXPECT_EQ(r.Signal, 0) << r.Err;
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_EQ(CountOf(StripColours(r.Err), "Stop watching PID " + pid + "."), 1u) << r.Err;
    }
    expectNoChildrenLeft();
}

TEST_F(WatchChildren, ChecksDueWhileACheckRunsMergeIntoOne) {
    // A script trigger that never fires: its first run outlasts four periods, the others end
    // at once. Each run notes when it started.
    const std::string checks = scripts.File("checks");
    const std::string check = WriteScript(scripts, "check.sh",
                                          "date +%s.%N >> '" + checks +
                                              "'\n"
                                              "if [ ! -e '" +
                                              scripts.File("long") + "' ]; then touch '" +
                                              scripts.File("long") + "'; sleep 4; fi\n");
    BackgroundProgram w = watch({"-t", "script=" + check, "-o", "0", "-a", "true"});
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (util::Split(ReadFile(checks), "\n").size() < 6 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    w.Signal(SIGTERM);
    const RunResult r = w.Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    std::vector<double> starts;
    for (const auto& line : util::Split(ReadFile(checks), "\n")) {
        if (!line.empty()) {
            starts.push_back(std::strtod(line.c_str(), nullptr));
        }
    }
    ASSERT_GE(starts.size(), 5u) << r.Err;
    // After the long check, one check for the four periods it missed; each later one waits for
    // a tick of its own, so the fourth check after it cannot come within two periods. Queued
    // ticks would run four checks back to back.
    EXPECT_GT(starts[4] - starts[1], 1.5) << ::testing::PrintToString(starts);
    expectNoChildrenLeft();
}

TEST_F(WatchChildren, TimeLimitEndsTheActionAndFiresTheScriptTrigger) {
    const std::string go = scripts.File("go");
    const std::string slowAction =
        WriteScript(scripts, "slow.sh", "trap '' TERM\nsleep 300 &\necho begun\n" + waitFor(go));
    const std::string slowScript =
        WriteScript(scripts, "slowcheck.sh", "echo checking\n" + waitFor(go) + "exit 0\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string warning;
        std::string reportTail;
    };
    const Case cases[] = {
        {"action",
         {"-t", "time=1", "-a", slowAction},
         "Action `" + slowAction + "` reached its time limit of 1 seconds and was stopped",
         "[trevlin] The action was stopped: its time limit of 1 seconds was reached.\n"},
        {"script trigger",
         {"-t", "script=" + slowScript, "-a", "echo fired"},
         "Script `" + slowScript +
             "` reached its time limit of 1 seconds and was stopped; it "
             "counts as failed",
         "+\n\nfired\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--timeout", "1", "-o", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        BackgroundProgram w = watch(args);
        // The occurrence counts: with -o 1 the watch ends by itself.
        const RunResult r = w.Wait();
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        EXPECT_NE(err.find("Time limit 1 seconds (action and script triggers)"), std::string::npos)
            << err;
        EXPECT_NE(err.find("] " + c.warning), std::string::npos) << err;
        EXPECT_EQ(err.find("Stop watching"), std::string::npos) << err;
        const auto files = ReportsOf(dir.Path(), runtime->Pid());
        ASSERT_EQ(files.size(), 1u) << err;
        const std::string report = ReadFile(files[0]);
        EXPECT_TRUE(report.starts_with("+ VARN PROCESS")) << report;
        EXPECT_TRUE(report.ends_with(c.reportTail)) << report;
        fs::remove(files[0]);
        expectNoChildrenLeft();
    }
    WriteFile(go, "");
}

TEST_F(WatchChildren, EveryProgramLeadsAProcessGroupOfItsOwn) {
    // Each notes its pid and its process group, then the script fails so the action runs.
    const std::string action =
        WriteScript(scripts, "action.sh",
                    "read -r line < /proc/$$/stat; set -- $line; echo \"$1 $5\" > '" +
                        scripts.File("action") + "'\n");
    const std::string script =
        WriteScript(scripts, "script.sh",
                    "read -r line < /proc/$$/stat; set -- $line; echo \"$1 $5\" > '" +
                        scripts.File("script") + "'\nexit 1\n");
    BackgroundProgram w = watch({"-t", "script=" + script, "-o", "1", "-a", action});
    const long trevlinGroup = groupOf(w.Pid());
    const RunResult r = w.Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    for (const char* name : {"action", "script"}) {
        SCOPED_TRACE(name);
        long childPid = 0;
        long childGroup = 0;
        ASSERT_EQ(
            std::sscanf(ReadFile(scripts.File(name)).c_str(), "%ld %ld", &childPid, &childGroup),
            2);
        EXPECT_EQ(childGroup, childPid);
        EXPECT_NE(childGroup, trevlinGroup);
    }
    expectNoChildrenLeft();
}

}  // namespace
}  // namespace trevlin::test
