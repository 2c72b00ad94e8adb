// Daemon mode through the built binary: the launcher returns and says where the copy and its log
// are, and the detached copy watches a real sample runtime, writes its reports, ends at its
// occurrence limit or at SIGTERM, and then removes its pid file, also when a stop signal reaches it
// at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

/// True while pid names a process that has not ended (a zombie has ended).
bool running(int pid) {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// Kills the detached copy when the test ends, whatever happened.
struct CopyGuard {
    int pid = 0;
    ~CopyGuard() {
        if (pid > 1) {
            ::kill(pid, SIGKILL);
        }
    }
};

std::string onlyFileEndingWith(const std::string& dir, const std::string& suffix) {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().string().ends_with(suffix)) {
            EXPECT_TRUE(found.empty()) << "more than one " << suffix;
            found = entry.path().string();
        }
    }
    return found;
}

unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

/// Waits until text appears in the file or the copy has ended; returns whether it appeared.
bool waitForLog(const std::string& file, const std::string& text, int copy) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (test::ReadFile(file).find(text) != std::string::npos) {
            return true;
        }
        if (!running(copy)) {
            return test::ReadFile(file).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(DaemonMode, DetachedCopyWatchesAndRemovesItsPidFileWhenItEnds) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    const struct {
        std::string name;
        std::string occurrences;
        bool terminate;  // stopped by SIGTERM rather than by its occurrence limit
        bool noColour;
        bool replacePidFile;  // someone else's file stands where the pid file was
    } cases[] = {
        {"ends at its limit", "3", false, false, false},
        {"stopped by SIGTERM, NO_COLOR", "0", true, true, false},
        {"pid file replaced", "0", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The work directory is given relative to where the tool is started, where the copy runs
        // too.
        const std::string reports = dir.File("reports");
        std::filesystem::create_directories(reports);
        RunOptions options;
        options.WorkDir = dir.Path();
        if (c.noColour) {
            options.Env["NO_COLOR"] = "1";
        }

        const RunResult launcher =
            RunTrevlin({"watch", "--daemon", "-p", pid, "-c", "1", "-o", c.occurrences, "-t",
                        "thread>0", "-a", "true", "-w", "reports"},
                       options);
        ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
        const std::string launched = StripColours(launcher.Err);
        EXPECT_NE(launched.find("  Args: [--occurrences " + c.occurrences + " --checkperiod 1"),
                  std::string::npos)
            << launched;

        const std::string pidFile = onlyFileEndingWith(reports, ".pid");
        const std::string logFile = onlyFileEndingWith(reports, ".log");
        ASSERT_TRUE(pidFile.starts_with(reports + "/watcher" + pid + "_")) << pidFile;
        EXPECT_EQ(logFile, pidFile.substr(0, pidFile.size() - 4) + ".log");
        EXPECT_EQ(mode(pidFile), 0644u);
        EXPECT_EQ(mode(logFile), 0640u);
        const CopyGuard guard{std::atoi(test::ReadFile(pidFile).c_str())};
        ASSERT_GT(guard.pid, 1);
        // After the specified lines, the launcher's last line says where the copy and its log are.
        const std::string last = launched.substr(launched.rfind('\n', launched.size() - 2) + 1);
        EXPECT_NE(last.find(fmt::format("] Daemon started with pid {}, log file {} ", guard.pid,
                                        logFile)),
                  std::string::npos)
            << launched;
        EXPECT_TRUE(last.starts_with("INFO[")) << last;

        if (c.terminate) {
            ASSERT_TRUE(waitForLog(logFile, "Watching started.", guard.pid))
                << test::ReadFile(logFile);
            if (c.replacePidFile) {
                std::filesystem::remove(pidFile);
                test::WriteFile(pidFile, "1\n");
            }
            ASSERT_EQ(::kill(guard.pid, SIGTERM), 0);
        } else {
            // Three checks a second apart are still ahead of it: the launcher did not wait.
            EXPECT_TRUE(running(guard.pid));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (running(guard.pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(running(guard.pid)) << test::ReadFile(logFile);

        if (c.replacePidFile) {
            EXPECT_EQ(test::ReadFile(pidFile), "1\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(pidFile));
        }
        const std::string log = test::ReadFile(logFile);
        EXPECT_NE(log.find("Watching started."), std::string::npos) << log;
        EXPECT_EQ(log.find("Stop watching") != std::string::npos, c.terminate) << log;
        EXPECT_EQ(log.find('\x1b') == std::string::npos, c.noColour) << log;
        if (!c.terminate) {
            std::set<std::string> written;
            for (const auto& entry : std::filesystem::directory_iterator(reports)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("watch_pid")) {
                    written.insert(name.substr(0, name.find('_', 10) + 3));
                }
            }
            EXPECT_EQ(written,
                      (std::set<std::string>{"watch_pid" + pid + "_00", "watch_pid" + pid + "_01",
                                             "watch_pid" + pid + "_02"}));
        }
    }
}

// A stop signal that reaches the copy in its first moments, before its watch has started (sent as
// soon as the launcher has returned), ends it without leaving its pid file behind.
TEST(DaemonMode, StopSignalAtOnceAfterTheLaunchLeavesNoPidFile) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        RunOptions options;
        options.WorkDir = dir.Path();
        const RunResult launcher = RunTrevlin(
            {"watch", "--daemon", "-p", pid, "-c", "1", "-o", "0", "-t", "thread>0", "-a", "true"},
            options);
        ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
        const std::string pidFile = onlyFileEndingWith(dir.Path(), ".pid");
        ASSERT_FALSE(pidFile.empty()) << launcher.Err;
        const CopyGuard guard{std::atoi(test::ReadFile(pidFile).c_str())};
        ASSERT_GT(guard.pid, 1);
        ASSERT_EQ(::kill(guard.pid, c.signal), 0);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (running(guard.pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string logFile = onlyFileEndingWith(dir.Path(), ".log");
        ASSERT_FALSE(running(guard.pid)) << test::ReadFile(logFile);
        EXPECT_FALSE(std::filesystem::exists(pidFile)) << test::ReadFile(logFile);
    }
}

}  // namespace
}  // namespace trevlin::test
