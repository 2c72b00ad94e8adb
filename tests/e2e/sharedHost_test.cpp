// The built binary run by root on a host it shares with other users: names planted in a shared
// work directory, two watches that write in the same second, a daemon copy and its working
// directory, a pid that a new process takes over, and other users' texts in our output. A second
// user is uid 65534 (through setpriv), and the recycled pid lives in a pid namespace of its own:
// those tests run only as root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"
#include "util/timeFormat.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;

bool isRoot() { return ::geteuid() == 0; }

// Runs a shell script as uid and gid 65534, without supplementary groups.
RunResult runAsNobody(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid", "65534", "--regid", "65534", "--clear-groups",
                                    "/bin/sh", "-c",    script,    "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("setpriv", all);
}

// Plants, as uid 65534, one entry of a kind ("link" to target, "fifo", or an empty world-writable
// "file") under each name in dir.
void plantAsNobody(const std::string& dir, const std::string& kind, const std::string& target,
                   const std::vector<std::string>& names) {
    constexpr std::string_view script = R"(cd "$1" && kind=$2 && target=$3 && shift 3 || exit 1
for n in "$@"; do
    case $kind in
        link) ln -s "$target" "$n" ;;
        fifo) mkfifo -m 666 "$n" ;;
        file) : > "$n" && chmod 666 "$n" ;;
    esac || exit 1
done)";
    std::vector<std::string> args = {dir, kind, target};
    args.insert(args.end(), names.begin(), names.end());
    const RunResult planted = runAsNobody(std::string(script), args);
    ASSERT_EQ(planted.ExitStatus, 0) << planted.Err;
}

// The UTC stamps of every second from a little before now to `ahead` seconds on: a name planted
// for each is waiting whenever the tool makes its name during the test.
std::vector<std::string> comingStamps(int ahead) {
    std::vector<std::string> stamps;
    const auto now = std::chrono::system_clock::now();
    for (int s = -2; s <= ahead; ++s) {
        stamps.push_back(util::FormatUTCStamp(now + std::chrono::seconds(s)));
    }
    return stamps;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// A directory like /tmp: anyone may create names in it, only their owner may remove them.
std::string sharedDir(const TempDir& dir, const std::string& name) {
    const std::string path = dir.File(name);
    fs::create_directory(path);
    ::chmod(path.c_str(), 01777);
    return path;
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The one log entry holding text, without its colours, or empty text.
std::string logEntry(const std::string& err, const std::string& text) {
    for (const auto& line : util::Split(StripColours(err), "\n")) {
        if (line.find(text) != std::string::npos) {
            return line;
        }
    }
    return {};
}

/// Waits until the daemon copy named by the one pid file in dir has ended (bounded).
void waitForDaemonCopy(const std::string& dir) {
    std::string pidFile;
    for (const auto& name : namesIn(dir)) {
        if (name.starts_with("watcher") && name.ends_with(".pid")) {
            pidFile = dir + "/" + name;
        }
    }
    ASSERT_FALSE(pidFile.empty());
    const int copy = std::atoi(ReadFile(pidFile).c_str());
    ASSERT_GT(copy, 1);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::kill(copy, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (::kill(copy, 0) == 0) {
        ::kill(copy, SIGKILL);
        FAIL() << "the daemon copy did not end by itself";
    }
}

class SharedHost : public SharedRuntimeTest {
protected:
    void SetUp() override {
        SharedRuntimeTest::SetUp();
        // Other users may pass through to the shared directories inside.
        ::chmod(dir.Path().c_str(), 0755);
        victim = dir.WriteFile("victim", "secret\n");
        ::chmod(victim.c_str(), 0600);
    }

    void expectVictimUntouched() const {
        EXPECT_EQ(ReadFile(victim), "secret\n");
        EXPECT_EQ(lstatOf(victim).st_mode & 07777, 0600u);
    }

    TempDir dir;
    std::string victim;  ///< root's own file that a planted link points to
};

TEST_F(SharedHost, ReportNamesPlantedByAnotherUserAreNeverWrittenThrough) {
    if (!isRoot()) {
        GTEST_SKIP() << "planting as another user needs root";
    }
    for (const std::string kind : {"link", "fifo", "file"}) {
        SCOPED_TRACE(kind);
        const std::string work = sharedDir(dir, kind);
        std::vector<std::string> planted;
        for (const auto& stamp : comingStamps(90)) {
            planted.push_back(fmt::format("watch_pid{}_00_{}UTC.txt", pid, stamp));
        }
        plantAsNobody(work, kind, victim, planted);

        // A planted FIFO once blocked the open for good: the deadline turns that into a failure.
        RunOptions bounded;
        bounded.Deadline = 60s;
        const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1",
                                        "-a", "echo fired", "-w", work},
                                       bounded);
        ASSERT_FALSE(r.TimedOut) << "blocked on a planted name";
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;

        // The report has a name of its own, the next free one, made by root for root alone.
        std::vector<std::string> reports;
        for (const auto& name : namesIn(work)) {
            if (std::find(planted.begin(), planted.end(), name) == planted.end()) {
                reports.push_back(name);
            }
        }
        ASSERT_EQ(reports.size(), 1u) << r.Err;
        EXPECT_TRUE(reports[0].ends_with("UTC-1.txt")) << reports[0];
        const std::string report = work + "/" + reports[0];
        const struct stat st = lstatOf(report);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(ReadFile(report).ends_with("\n\nfired\n"));
        EXPECT_NE(logEntry(r.Err, "Action output saved to " + report + " "), "") << r.Err;

        // Nothing planted was written to, or through.
        expectVictimUntouched();
        for (const auto& name : planted) {
            const struct stat p = lstatOf(work + "/" + name);
            EXPECT_EQ(p.st_uid, nobody) << name;
            if (kind == "file") {
                EXPECT_EQ(p.st_size, 0) << name;
                EXPECT_EQ(p.st_mode & 07777, 0666u) << name;
            }
        }
    }
}

TEST_F(SharedHost, TwoWatchesFiringInTheSameSecondKeepBothReports) {
    // Each action waits for the test's go-ahead, so the two end within a moment of each other and
    // their report names usually share one second; a round that straddles two is played again.
    const std::string action =
        writeScript(dir, "wait.sh",
                    "touch \"$1/started-$2\"\n"
                    "i=0\n"
                    "while [ ! -e \"$1/go\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "echo \"$2\"\n");
    bool clashed = false;
    for (int round = 0; round < 5 && !clashed; ++round) {
        SCOPED_TRACE(round);
        TempDir work;
        TempDir sync;
        std::vector<BackgroundProgram> watches;
        for (const char* name : {"A", "B"}) {
            auto started = BackgroundProgram::StartTrevlin(
                {"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1", "-a",
                 action + " " + sync.Path() + " " + name, "-w", work.Path()});
            ASSERT_TRUE(started) << started.error().Message;
            watches.push_back(std::move(*started));
        }
        ASSERT_TRUE(WaitForFile(sync.File("started-A")));
        ASSERT_TRUE(WaitForFile(sync.File("started-B")));
        WriteFile(sync.File("go"), "");
        for (BackgroundProgram& w : watches) {
            const RunResult r = w.Wait();
            EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        }

        const auto reports = namesIn(work.Path());
        ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
        std::vector<std::string> outputs;
        for (const auto& name : reports) {
            const std::string report = ReadFile(work.File(name));
            outputs.push_back(report.substr(report.rfind("\n\n") + 2));
            clashed = clashed || name.ends_with("UTC-1.txt");
        }
        std::sort(outputs.begin(), outputs.end());
        EXPECT_EQ(outputs, (std::vector<std::string>{"A\n", "B\n"}));
    }
    EXPECT_TRUE(clashed) << "no round had both reports in one second";
}

TEST_F(SharedHost, DaemonFileNamesPlantedByAnotherUserFailTheLaunch) {
    if (!isRoot()) {
        GTEST_SKIP() << "planting as another user needs root";
    }
    for (const std::string extension : {".pid", ".log"}) {
        SCOPED_TRACE(extension);
        const std::string work = sharedDir(dir, extension.substr(1));
        std::vector<std::string> planted;
        for (const auto& stamp : comingStamps(90)) {
            planted.push_back(fmt::format("watcher{}_{}{}", pid, stamp, extension));
        }
        plantAsNobody(work, "link", victim, planted);

        const RunResult r = RunTrevlin({"watch", "--script", "--daemon", "-p", pid, "-t", "time=1",
                                        "-c", "1", "-a", "echo fired", "-w", work});
        EXPECT_EQ(r.ExitStatus, 1) << r.Err;
        const std::string fatal = logEntry(r.Err, "Unable to run as Daemon ");
        EXPECT_TRUE(fatal.starts_with("FATA")) << r.Err;
        EXPECT_NE(fatal.find("Unable to run as Daemon creating " + work + "/watcher" + pid + "_"),
                  std::string::npos)
            << fatal;
        EXPECT_NE(fatal.find(extension + " failed: File exists"), std::string::npos) << fatal;
        expectVictimUntouched();
        // Nothing was left behind: the work directory holds the planted links only.
        EXPECT_EQ(namesIn(work).size(), planted.size());
    }
}

// With --daemon the copy once ran in the work directory: a relative action then named a program
// there, which anyone who can write to it could plant, and a relative work directory was taken a
// second time. Now the copy runs the same action as the foreground watch.
TEST_F(SharedHost, DaemonCopyRunsTheActionOfTheForegroundWatch) {
    TempDir launch;
    writeScript(launch, "tool.sh", "echo \"launcher's tool $1\"\n");
    writeScript(launch, "wd7/tool.sh", "echo planted\n");
    RunOptions inLaunch;
    inLaunch.WorkDir = launch.Path();
    const struct {
        std::string action;
        std::string output;
    } cases[] = {
        {"./tool.sh <WORKDIR>", "launcher's tool wd7\n"},
        {"ls -d <WORKDIR>", "wd7\n"},
    };
    for (const auto& c : cases) {
        for (const bool daemon : {false, true}) {
            SCOPED_TRACE(c.action + (daemon ? " as a daemon" : " in the foreground"));
            for (const auto& name : namesIn(launch.File("wd7"))) {
                if (name != "tool.sh") {
                    fs::remove(launch.File("wd7/" + name));
                }
            }
            std::vector<std::string> args = {"watch", "--script", "-p", pid,      "-t", "time=1",
                                             "-c",    "1",        "-a", c.action, "-w", "wd7"};
            if (daemon) {
                args.emplace_back("--daemon");
            }
            const RunResult r = RunTrevlin(args, inLaunch);
            ASSERT_EQ(r.ExitStatus, 0) << r.Err;
            if (daemon) {
                waitForDaemonCopy(launch.File("wd7"));
            }
            std::vector<std::string> reports;
            for (const auto& name : namesIn(launch.File("wd7"))) {
                if (name.starts_with("watch_pid")) {
                    reports.push_back(name);
                }
            }
            ASSERT_EQ(reports.size(), 1u) << r.Err;
            const std::string report = ReadFile(launch.File("wd7/" + reports[0]));
            EXPECT_EQ(report.substr(report.rfind("\n\n") + 2), c.output);
        }
    }
}

// A runtime whose pid is taken by an unrelated process right after it ends, in a pid namespace
// where the next pid can be chosen. The watch ends instead of triggering, acting and reporting on
// the newcomer.
TEST_F(SharedHost, WatchEndsWhenItsPidIsGivenToAnotherProcess) {
    if (!isRoot()) {
        GTEST_SKIP() << "a pid namespace needs root";
    }
    const std::string probe = writeScript(dir, "probe.sh", "tr '\\0' ' ' < /proc/$1/cmdline\n");
    // Runs as the namespace's first process: starts the runtime and the watch, waits until the
    // first report is complete (an action still reading the runtime would see it go), ends the
    // runtime and gives its pid to a sleeping process at once, then waits (bounded) for the watch
    // to end.
    constexpr std::string_view script = R"sh(out=$1 trevlin=$2 probe=$3; shift 3
"$@" --ready-file="$out/ready" > "$out/runtime.log" 2>&1 &
rt=$!
i=0; while [ ! -e "$out/ready" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
mkdir "$out/work"
"$trevlin" watch --script -p $rt -t "thread>0" -t time=1 -c 1 -o 0 -a "$probe <PID>" \
    -w "$out/work" > "$out/watch.out" 2> "$out/watch.err" &
watch=$!
i=0; while ! grep -q "output saved to" "$out/watch.err" && [ $i -lt 1200 ]; do
    sleep 0.1; i=$((i+1))
done
kill -KILL $rt; wait $rt
tries=0
while :; do
    echo $((rt - 1)) > /proc/sys/kernel/ns_last_pid
    sleep 1000 &
    other=$!
    [ $other = $rt ] && break
    kill $other; tries=$((tries+1)); [ $tries -lt 50 ] || break
done
echo "$other" > "$out/other"
i=0; while kill -0 $watch 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
if kill -0 $watch 2>/dev/null; then kill -KILL $watch; echo "still watching" > "$out/verdict"; fi
wait $watch; echo "status $?" >> "$out/verdict"
kill $other
)sh";
    TempDir out;
    std::vector<std::string> args = {
        "--pid", "--fork",   "--mount-proc", "/bin/sh", "-c", std::string(script),
        "sh",    out.Path(), TREVLIN_BINARY, probe};
    // The runtime's own command line, as the sample runtime helper starts it.
    args.insert(args.end(), {TREVLIN_SAMPLE_JAVA, "-Dvarn.home=" + SampleRuntimeHome(), "-Xmx64m",
                             "-cp", TREVLIN_SAMPLE_CLASSES, "SampleRuntime"});
    const RunResult ns = RunProgram("unshare", args);
    if (ns.ExitStatus != 0 && !fs::exists(out.File("ready"))) {
        GTEST_SKIP() << "no pid namespace here: " << ns.Err;
    }
    const std::string err = StripColours(ReadFile(out.File("watch.err")));
    // The sleeping newcomer holds the runtime's pid.
    const std::string runtimePid(util::Trim(ReadFile(out.File("other"))));
    ASSERT_NE(runtimePid, "") << ns.Err;
    ASSERT_NE(logEntry(err, "Process ID " + runtimePid + " "), "") << err;

    EXPECT_EQ(ReadFile(out.File("verdict")), "status 0\n") << err;
    const std::string ended = logEntry(err, "Process " + runtimePid + " has ended: ");
    EXPECT_TRUE(ended.starts_with("WARN")) << err;
    EXPECT_NE(ended.find("; stopping the watch"), std::string::npos) << err;
    EXPECT_EQ(err.find("Stop watching"), std::string::npos) << err;
    // Every action ran on the runtime: none of them saw the sleeping newcomer.
    const auto reports = namesIn(out.File("work"));
    ASSERT_FALSE(reports.empty()) << err;
    for (const auto& name : reports) {
        const std::string report = ReadFile(out.File("work/" + name));
        EXPECT_NE(report.find("SampleRuntime"), std::string::npos) << report;
        EXPECT_EQ(report.find("sleep 1000"), std::string::npos) << report;
    }
}

// A runtime home and a boot jar whose names carry a line break and terminal escapes, as any user
// can make them: every line of `pids` is still one runtime, and no escape reaches the terminal
// through `pids`, the log or the report header.
TEST(SharedHostTexts, OtherUsersTextsAreWrittenEscaped) {
    TempDir dir;
    const std::string home = dir.File("rt\nhome\x1b]0;owned\x07");
    const std::string jar = "varn-module-boot-ee-1.0\n31337 6.6.6 FAKE-RUNTIME\x1b[2K.jar";
    fs::create_directories(home + "/lib/boot");
    fs::create_directories(home + "/apps");
    WriteFile(home + "/lib/boot/" + jar, "");
    SampleRuntimeOptions options;
    options.Home = home;
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    const std::string version = R"(1.0\n31337 6.6.6 fake-runtime\x1b[2k)";
    const std::string shownHome = dir.Path() + R"(/rt\nhome\x1b]0;owned\x07)";
    const auto noRawEscapes = [](const std::string& text) {
        EXPECT_EQ(text.find("\x1b]0;"), std::string::npos);
        EXPECT_EQ(text.find("\x1b[2"), std::string::npos);
        EXPECT_EQ(text.find('\x07'), std::string::npos);
    };

    const RunResult pids = RunTrevlin({"pids", "-d", "--script"});
    EXPECT_EQ(pids.ExitStatus, 0);
    EXPECT_NE(pids.Out.find("\n" + pid + " " + version + " " + shownHome + "\n"), std::string::npos)
        << pids.Out;
    for (const auto& line : util::Split(pids.Out, "\n")) {
        EXPECT_FALSE(line.starts_with("31337")) << line;
        EXPECT_FALSE(line.starts_with("home")) << line;
    }
    noRawEscapes(pids.Out);
    noRawEscapes(pids.Err);

    TempDir work;
    const RunResult watch = RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1",
                                        "-a", "echo done", "-w", work.Path()});
    ASSERT_EQ(watch.ExitStatus, 0) << watch.Err;
    noRawEscapes(watch.Err);
    EXPECT_NE(logEntry(watch.Err, "  Varn version " + version + ", home: " + shownHome), "")
        << watch.Err;
    const auto reports = namesIn(work.Path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = ReadFile(work.File(reports[0]));
    noRawEscapes(report);
    const auto lines = util::Split(report, "\n");
    ASSERT_GE(lines.size(), 18u);
    EXPECT_EQ(lines[2], "varn_home=" + shownHome);
    EXPECT_EQ(lines[3], "varn_version=" + version);
    EXPECT_TRUE(lines[15].starts_with("+-=")) << report;
    EXPECT_EQ(lines[16], "");
    EXPECT_EQ(lines[17], "done");
}

}  // namespace
}  // namespace trevlin::test
