// The built binary run by root among runtimes of another user (uid 65534) who plants programs and
// directories: discovery runs only each runtime's own program, gives it nothing of root's, ends it
// and all it started within its time; a watch keeps its files where it started and never waits
// for a trigger's program after a stop. These tests start processes of another user: root only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* nobody = "65534";

bool isRoot() { return ::geteuid() == 0; }

// A directory every user may enter and write in (a shared dump directory).
std::string openDir(const std::string& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all);
    return path;
}

// Copies the stand-in launcher to path (readable and executable by all); script, when not empty,
// becomes what its "-version" runs.
void plantLauncher(const std::string& path, const std::string& script = {}) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(TREVLIN_TEST_FAKE_JAVA, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (!script.empty()) {
        WriteFile(path + ".sh", script);
        fs::permissions(path + ".sh", fs::perms::all);
    }
}

// Starts word (with the runtime flags after it) as uid 65534 in directory cwd with PATH set to
// searchPath, and waits until its command line names word first.
util::Result<BackgroundProgram> startRuntimeAsNobody(const std::string& word,
                                                     const std::string& cwd,
                                                     const std::string& searchPath,
                                                     const std::string& home = "/nonexistent") {
    RunOptions options;
    options.WorkDir = cwd;
    options.Env["PATH"] = searchPath;
    auto started = BackgroundProgram::Start("/usr/bin/setpriv",
                                            {"--reuid", nobody, "--regid", nobody, "--clear-groups",
                                             "--", word, "-Dvarn.home=" + home, "java.Main"},
                                            options);
    if (!started) {
        return started;
    }
    const std::string cmdline = "/proc/" + std::to_string(started->Pid()) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ReadFile(cmdline).starts_with(word + '\0' + "-Dvarn") &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    return started;
}

std::string debugPids(const RunOptions& options = {}) {
    const RunResult r = RunTrevlin({"pids", "-d", "--script"}, options);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    return StripColours(r.Err);
}

/// Returns the state letter and start time of pid from its stat line (after the last ")"), or
/// nothing when it is gone.
std::optional<std::pair<char, std::string>> stateAndStart(std::int32_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    const std::vector<std::string> fields = util::Split(stat.substr(close + 2), " ");
    // Field 3 (state) comes first here, field 22 (start time) 19 later.
    if (fields.size() < 20 || fields[0].empty()) {
        return std::nullopt;
    }
    return std::make_pair(fields[0][0], fields[19]);
}

/// Returns the live processes whose command line holds tag, each with its start time.
std::vector<std::pair<std::int32_t, std::string>> tagged(const std::string& tag) {
    std::vector<std::pair<std::int32_t, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (ReadFile(entry.path().string() + "/cmdline").find(tag) == std::string::npos) {
            continue;
        }
        const std::int32_t pid = std::stoi(name);
        if (const auto facts = stateAndStart(pid)) {
            found.emplace_back(pid, facts->second);
        }
    }
    return found;
}

/// Whether the process pid that started at start has ended: gone, a zombie, or its pid taken by
/// another process.
bool hasEnded(std::int32_t pid, const std::string& start) {
    const auto facts = stateAndStart(pid);
    return !facts || facts->first == 'Z' || facts->first == 'X' || facts->second != start;
}

// Runs "pids -d --script" with options (after before) until the query of the runtime with pid was
// not crowded out, and returns its debug log. Discovery asks every runtime on the machine, and
// other runtimes (other tests' that never answer) may use up one discovery's time before this
// one's turn; a discovery that started and ended this runtime's query on its own is the one looked
// at.
std::string pidsUntilQueried(const std::string& pid, const RunOptions& options,
                             const std::function<void()>& before) {
    const std::string crowdedOut =
        "Java version of process " + pid + " not queried: the version queries of one discovery";
    const std::string cutShort = "Java version query of process " + pid + " stopped after";
    std::string err;
    const auto end = std::chrono::steady_clock::now() + 120s;
    do {
        before();
        const RunResult r = RunTrevlin({"pids", "-d", "--script"}, options);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        err = StripColours(r.Err);
    } while (
        (err.find(crowdedOut) != std::string::npos || err.find(cutShort) != std::string::npos) &&
        std::chrono::steady_clock::now() < end);
    EXPECT_EQ(err.find(crowdedOut), std::string::npos) << err;
    return err;
}

// Whether a process whose command line holds tag is alive, waiting up to deadline for none to be.
bool tagOutlives(const std::string& tag, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
            if (cmdline.find(tag) != std::string::npos) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// A runtime of another user names its program by a path relative to its own directory or by a
// bare name on its own PATH; root's trevlin runs from a directory, with a PATH, where that user
// planted other programs under those names. Only the runtime's own program may run.
TEST(HostileUser, TheVersionQueryRunsOnlyTheRuntimesOwnProgram) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string dumps = openDir(dir.File("dumps"));
    const std::string marks = openDir(dir.File("marks"));
    plantLauncher(
        runtimeDir + "/bin/java",
        fmt::format("echo own > '{}/own'\necho 'openjdk version \"1.8.0_77\"' >&2\n", marks));
    // The planted programs, where root's trevlin would find the runtime's words.
    for (const std::string& planted : {dumps + "/bin/java", dumps + "/java"}) {
        fs::create_directories(fs::path(planted).parent_path());
        WriteFile(planted, fmt::format("#!/bin/sh\nid > '{}/planted'\n", marks));
        fs::permissions(planted, fs::perms::all);
    }
    RunOptions asRoot;
    asRoot.WorkDir = dumps;
    asRoot.Env["PATH"] = dumps + ":/usr/bin:/bin";

    const struct {
        std::string name;
        std::string word;
        std::string searchPath;
    } cases[] = {
        {"absolute", runtimeDir + "/bin/java", "/usr/bin:/bin"},
        {"relative to its directory", "bin/java", "/usr/bin:/bin"},
        {"on its own PATH", "java", runtimeDir + "/bin:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks + "/own");
        fs::remove(marks + "/planted");
        auto runtime = startRuntimeAsNobody(c.word, runtimeDir, c.searchPath);
        ASSERT_TRUE(runtime) << runtime.error().Message;
        const std::string pid = std::to_string(runtime->Pid());

        const RunResult r = RunTrevlin({"pids", "--script"}, asRoot);
        EXPECT_EQ(r.ExitStatus, 0) << r.Err;
        EXPECT_NE(r.Out.find("\n" + pid + " "), std::string::npos) << r.Out;
        // What ran, from a discovery in which this runtime's query had its turn.
        const std::string err = pidsUntilQueried(pid, asRoot, [&] { fs::remove(marks + "/own"); });
        EXPECT_FALSE(fs::exists(marks + "/planted")) << ReadFile(marks + "/planted");
        EXPECT_TRUE(fs::exists(marks + "/own")) << err;
    }
}

// A process whose first word is not its own executable (a shell started under a java-like name)
// gets no query at all, and the debug log says why.
TEST(HostileUser, AWordThatIsNotTheRuntimesProgramIsNeverRun) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string marks = openDir(dir.File("marks"));
    const std::string program =
        dir.WriteFile("bin/java", fmt::format("#!/bin/sh\nid > '{}/ran'\nsleep 60\n", marks));
    fs::permissions(program, fs::perms::all);
    fs::permissions(dir.File("bin"), fs::perms::all);
    auto started = BackgroundProgram::Start(
        "/usr/bin/setpriv",
        {"--reuid", nobody, "--regid", nobody, "--clear-groups", "bash", "-c",
         "exec -a '" + program + "' bash -c 'sleep 120; exit 0' java -Dvarn.home=/x"});
    ASSERT_TRUE(started) << started.error().Message;
    const std::string cmdline = "/proc/" + std::to_string(started->Pid()) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ReadFile(cmdline).starts_with(program + '\0' + "-c") &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }

    const std::string err = debugPids();
    EXPECT_NE(
        err.find("Java version of process " + std::to_string(started->Pid()) + " not queried: "),
        std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(marks + "/ran")) << ReadFile(marks + "/ran");
}

// The query, run as the runtime's owner, sees none of root's environment, directory or
// descriptors, and what it starts (a grandchild in a session of its own) does not outlive it.
TEST(HostileUser, TheQueryGetsNothingOfRootsAndLeavesNothingBehind) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string tag = "trevlin-test-grandchild-" + std::to_string(::getpid());
    const std::string java = runtimeDir + "/bin/java";
    plantLauncher(java, fmt::format("setsid bash -c 'exec -a {} sleep 60' </dev/null >/dev/null "
                                    "2>&1 &\necho 'openjdk version \"1.8.0_77\"' >&2\n",
                                    tag));
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    auto runtime = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin");
    ASSERT_TRUE(runtime) << runtime.error().Message;

    // Root's own secrets and a directory only root may read.
    const std::string rootOnly = dir.File("root-only");
    fs::create_directory(rootOnly);
    fs::permissions(rootOnly, fs::perms::owner_all);
    RunOptions asRoot;
    asRoot.WorkDir = rootOnly;
    asRoot.Env["AWS_SECRET_ACCESS_KEY"] = "s3cret";
    asRoot.Env["LD_LIBRARY_PATH"] = "/nowhere";
    asRoot.Env["HOME"] = "/root";
    const std::string pid = std::to_string(runtime->Pid());
    const std::string err = pidsUntilQueried(pid, asRoot, [&] { fs::remove(java + ".seen"); });

    const std::string seen = ReadFile(java + ".seen");
    ASSERT_FALSE(seen.empty()) << err;
    std::vector<std::string> environment;
    std::vector<std::string> descriptors;
    for (const std::string& line : util::Split(seen, "\n")) {
        if (line.starts_with("env ")) {
            environment.push_back(line.substr(4));
        } else if (line.starts_with("fd ")) {
            descriptors.push_back(line.substr(3));
        }
    }
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment,
              (std::vector<std::string>{"HOME=/nonexistent", "LC_ALL=C", "PATH=/usr/bin:/bin"}))
        << seen;
    EXPECT_NE(seen.find("uid=65534\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("cwd=/\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("umask=0077\n"), std::string::npos) << seen;
    // Standard input and output on /dev/null, standard error the output pipe, nothing else.
    ASSERT_EQ(descriptors.size(), 3u) << seen;
    EXPECT_EQ(descriptors[0], "0 /dev/null");
    EXPECT_EQ(descriptors[1], "1 /dev/null");
    EXPECT_TRUE(descriptors[2].starts_with("2 pipe:")) << descriptors[2];
    // The grandchild ended with the query (bounded wait for the kernel to reap it).
    EXPECT_FALSE(tagOutlives(tag, 20s));
}

// Runtimes whose programs ignore the terminate request and never end: one discovery gives all
// their queries 5 s together, so the queries after the first side-by-side batch never start, and
// each one is said in the debug log. The versions stay empty.
TEST(HostileUser, OneDiscoverysQueriesEndTogetherWithinTheirTime) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string marks = openDir(dir.File("marks"));
    constexpr int runtimes = 12;  // more than the 8 queries that run side by side
    std::vector<BackgroundProgram> started;
    for (int i = 0; i < runtimes; ++i) {
        const std::string runtimeDir = openDir(dir.File("runtime" + std::to_string(i)));
        const std::string java = runtimeDir + "/bin/java";
        // Each query notes the discovery that started it: other tests' discoveries may ask these
        // runtimes too.
        plantLauncher(java, fmt::format("echo $PPID >> '{}/started{}'\ntrap '' TERM\nwhile :; do "
                                        "sleep 1; done\n",
                                        marks, i));
        fs::permissions(runtimeDir + "/bin", fs::perms::all);
        auto runtime = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin");
        ASSERT_TRUE(runtime) << runtime.error().Message;
        started.push_back(std::move(*runtime));
    }

    auto discovery = BackgroundProgram::StartTrevlin({"pids", "-d", "--script"});
    ASSERT_TRUE(discovery) << discovery.error().Message;
    const std::string discoveryPid = std::to_string(discovery->Pid());
    const RunResult ran = discovery->Wait();
    EXPECT_EQ(ran.ExitStatus, 0) << ran.Err;
    const std::string err = StripColours(ran.Err);
    int notRun = 0;
    for (int i = 0; i < runtimes; ++i) {
        SCOPED_TRACE(i);
        const std::string pid = std::to_string(started[static_cast<std::size_t>(i)].Pid());
        const bool stopped = err.find("Java version query of process " + pid +
                                      " stopped after 5 seconds") != std::string::npos;
        const bool skipped =
            err.find("Java version of process " + pid +
                     " not queried: the version queries of one discovery") != std::string::npos;
        EXPECT_NE(stopped, skipped) << err;
        const auto startedBy = util::Split(ReadFile(marks + "/started" + std::to_string(i)), "\n");
        if (std::find(startedBy.begin(), startedBy.end(), discoveryPid) != startedBy.end()) {
            EXPECT_TRUE(stopped) << err;
        }
        notRun += skipped ? 1 : 0;
    }
    EXPECT_GE(notRun, runtimes - 8) << err;
}

// A trevlin stopped while its queries run takes them with it.
TEST(HostileUser, StoppingTrevlinDuringDiscoveryEndsItsQueries) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string marks = openDir(dir.File("marks"));
    const std::string tag = "trevlin-test-stopped-query-" + std::to_string(::getpid());
    const std::string java = runtimeDir + "/bin/java";
    // Far longer than any bound below: a query that ends before it was ended by the stop.
    plantLauncher(java, fmt::format("touch '{}/started'\nexec bash -c 'exec -a {} sleep 3600'\n",
                                    marks, tag));
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    auto runtime = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin");
    ASSERT_TRUE(runtime) << runtime.error().Message;

    auto trevlin = BackgroundProgram::StartTrevlin({"pids", "--script"});
    ASSERT_TRUE(trevlin) << trevlin.error().Message;
    ASSERT_TRUE(WaitForFile(marks + "/started", 60s));
    // The very processes the query started, told from any later process that reuses a pid.
    std::vector<std::pair<std::int32_t, std::string>> started;
    const auto found = std::chrono::steady_clock::now() + 60s;
    while ((started = tagged(tag)).empty() && std::chrono::steady_clock::now() < found) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(started.empty()) << "the query's process did not start";
    trevlin->Signal(SIGINT);
    const RunResult r = trevlin->Wait(120s);
    EXPECT_FALSE(r.TimedOut);
    // Judged by what became of them, not by how long a busy machine took: the bound only ends a
    // hang, well before the query would have ended by itself.
    const auto bound = std::chrono::steady_clock::now() + 300s;
    for (const auto& [pid, start] : started) {
        while (!hasEnded(pid, start) && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(hasEnded(pid, start)) << "process " << pid << " outlived the stop";
    }
}

// A followed runtime ends and the pid file, root's own in root's directory, then names a process
// of another user that looks like a runtime: it is passed over with one warning, and the watch
// takes the next runtime of the first one's user.
TEST(HostileUser, AFollowedRuntimeFoundAgainMustRunAsTheFirstOnesUser) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    // Root's, and others may only pass through to the other user's program.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string pidFile = dir.File("state/runtime.pid");
    fs::create_directories(dir.File("state"));
    const std::string reports = dir.File("reports");
    fs::create_directories(reports);
    SampleRuntimeOptions options;
    options.PidFile = pidFile;
    auto first = SampleRuntime::Start(options);
    ASSERT_TRUE(first) << first.error().Message;
    const std::int32_t firstPid = first->Pid();
    auto watch = BackgroundProgram::StartTrevlin({"watch", "--script", "--pid-file", pidFile,
                                                  "--follow", "-t", "time=1", "-c", "1", "-o", "0",
                                                  "-a", "echo on <PID>", "-w", reports});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(WaitForReports(reports, firstPid, 1)) << watch->Err();
    first->Stop();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Process {} has ended", firstPid))) << watch->Err();

    const std::string runtimeDir = openDir(dir.File("other"));
    const std::string java = runtimeDir + "/bin/java";
    plantLauncher(java);
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    auto other = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin");
    ASSERT_TRUE(other) << other.error().Message;
    WriteFile(pidFile, std::to_string(other->Pid()) + "\n");
    const std::string passedOver = fmt::format(
        "process {} runs as nobody, not as root; waiting "
        "for a runtime whose pid is in {}",
        other->Pid(), pidFile);
    ASSERT_TRUE(watch->WaitForErr(passedOver)) << watch->Err();

    // The runtime's own user starts it again: that one is taken.
    auto again = SampleRuntime::Start(options);
    ASSERT_TRUE(again) << again.error().Message;
    ASSERT_TRUE(WaitForReports(reports, again->Pid(), 1)) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait(60s);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(CountOf(StripColours(r.Err), passedOver), 1u) << r.Err;
    EXPECT_TRUE(ReportsOf(reports, other->Pid()).empty()) << r.Err;
}

// A followed runtime is found while the watch waits, and its program's version query never
// ends: a stop meanwhile ends the query at once (not at its time limit) and the watch with it.
// Other discoveries on the machine may run the same program, so the watch's own log tells when
// its query is due: right after the home's boot directory was looked at.
TEST(HostileUser, AStopDuringARediscoveryEndsItsVersionQuery) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string tag = "trevlin-test-rediscovery-" + std::to_string(::getpid());
    const std::string java = runtimeDir + "/bin/java";
    plantLauncher(java, fmt::format("exec bash -c 'exec -a {}-query sleep 600'\n", tag));
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    TempDir work;
    auto watch = BackgroundProgram::StartTrevlin({"watch", "-d", "--script", "--follow", "--match",
                                                  tag + "-home", "--user", "nobody", "-t", "time=1",
                                                  "-c", "1", "-a", "true", "-w", work.Path()});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(watch->WaitForErr("Waiting for a runtime that matches")) << watch->Err();
    // The discovery at the start may have met other homes without a boot directory.
    const std::string looked = "Found varn-module-boot-ee-*.jar files []";
    const std::size_t before = CountOf(StripColours(watch->Err()), looked);
    auto runtime =
        startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin", "/nonexistent/" + tag + "-home");
    ASSERT_TRUE(runtime) << runtime.error().Message;
    // The only home this watch looks at now is the runtime's, which has no boot directory.
    ASSERT_TRUE(watch->WaitForErr(looked, before + 1)) << watch->Err();
    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait(60s);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find(fmt::format("Java version query of process {} stopped: a stop was asked "
                                   "for",
                                   runtime->Pid())),
              std::string::npos)
        << err;
    EXPECT_EQ(
        err.find(fmt::format("Java version query of process {} stopped after", runtime->Pid())),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("Condition meet"), std::string::npos) << err;
}

// Another user's runtime home holds more entries in lib/boot and apps than any installation:
// discovery reads only the first 10,000 of each and says so.
TEST(HostileUser, AHomeFullOfEntriesIsListedOnlyInPart) {
    if (!isRoot()) {
        GTEST_SKIP() << "starting processes of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string home = openDir(dir.File("home"));
    for (const char* sub : {"/lib/boot", "/apps"}) {
        const std::string full = home + sub;
        fs::create_directories(full);
        for (int i = 0; i < 10050; ++i) {
            WriteFile(fmt::format("{}/entry-{}", full, i), "");
        }
        ASSERT_EQ(::chown(full.c_str(), 65534, 65534), 0);
    }
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string java = runtimeDir + "/bin/java";
    plantLauncher(java);
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    auto runtime = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin", home);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string err = debugPids();
    for (const char* sub : {"/lib/boot", "/apps"}) {
        EXPECT_NE(err.find(fmt::format("Listing {}{} stopped after 10000 entries", home, sub)),
                  std::string::npos)
            << err;
    }
}

// The opens of a watch and of discovery, seen by strace: a pid file, a runtime home's
// directories and a performance-data file that another user replaced with a device node or a
// FIFO are opened O_PATH only, never for reading, so no driver's open runs.
TEST(HostileUser, NoFileAnotherUserPlantsIsOpenedBeforeItIsChecked) {
    if (!isRoot()) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    if (RunProgram("strace", {"-V"}).ExitStatus != 0) {
        GTEST_SKIP() << "strace is missing (scripts/setup.sh installs it)";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string planted = openDir(dir.File("planted"));
    const std::string device = planted + "/device";
    const std::string fifo = planted + "/fifo";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The runtime's home: lib/boot a device node, apps a FIFO.
    const std::string home = openDir(dir.File("home"));
    fs::create_directories(home + "/lib");
    const std::string bootNode = home + "/lib/boot";
    const std::string appsNode = home + "/apps";
    ASSERT_EQ(::mknod(bootNode.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo(appsNode.c_str(), 0666), 0);
    const std::string runtimeDir = openDir(dir.File("runtime"));
    const std::string java = runtimeDir + "/bin/java";
    plantLauncher(java);
    fs::permissions(runtimeDir + "/bin", fs::perms::all);
    auto runtime = startRuntimeAsNobody(java, runtimeDir, "/usr/bin:/bin", home);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    // Its performance-data file, a device node of its user's.
    const std::string perfDir = "/tmp/hsperfdata_nobody";
    if (!fs::exists(perfDir)) {
        fs::create_directory(perfDir);
        ASSERT_EQ(::chown(perfDir.c_str(), 65534, 65534), 0);
    }
    const std::string perfNode = perfDir + "/" + pid;
    ASSERT_EQ(::mknod(perfNode.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removePerf{perfNode};
    ASSERT_EQ(::chown(perfNode.c_str(), 65534, 65534), 0);

    TempDir work;
    const std::vector<std::vector<std::string>> runs = {
        {"pids", "--script"},
        {"watch", "--script", "--pid-file", device, "-t", "time=1", "-a", "true", "-w",
         work.Path()},
        {"watch", "--script", "--pid-file", fifo, "-t", "time=1", "-a", "true", "-w", work.Path()},
        {"watch", "--script", "-p", pid, "-t", "heap>99", "-t", "time=1", "-c", "1", "-o", "1",
         "-a", "true", "-w", work.Path()},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(util::FormatList(run));
        const std::string trace = dir.File("trace");
        std::vector<std::string> args = {
            "-f", "-qq", "-y", "-e", "trace=open,openat,openat2", "-o", trace, TREVLIN_BINARY};
        args.insert(args.end(), run.begin(), run.end());
        const RunResult r = RunProgram("strace", args);
        ASSERT_FALSE(r.TimedOut) << r.Err;
        const std::string opens = ReadFile(trace);
        std::size_t seen = 0;
        // A call another thread interrupts is traced in two lines, its start (with the flags)
        // "<unfinished ...>" and its end "<... openat resumed>" (with the descriptor's object):
        // the two are joined into one by the process id that leads both.
        std::map<std::string, std::string> unfinished;
        for (const auto& traced : util::Split(opens, "\n")) {
            std::string line(traced);
            const std::string tid = line.substr(0, line.find(' '));
            if (line.find("<unfinished ...>") != std::string::npos) {
                unfinished[tid] = line;
                continue;
            }
            if (line.find(" resumed>") != std::string::npos) {
                line = unfinished[tid] + line;
                unfinished.erase(tid);
            }
            for (const std::string& node : {device, fifo, bootNode, appsNode, perfNode}) {
                // Named by the call, or the object the descriptor it returned leads to.
                if (line.find("\"" + node + "\"") == std::string::npos &&
                    line.find("<" + node + ">") == std::string::npos) {
                    continue;
                }
                ++seen;
                EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
            }
        }
        EXPECT_GT(seen, 0u) << opens;
    }
}

}  // namespace
}  // namespace trevlin::test
