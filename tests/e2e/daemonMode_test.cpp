// Daemon mode through the built binary: the launcher returns, and the detached copy watches a
// real sample runtime, writes its reports and ends by itself at its occurrence limit.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

/// True while pid names a process that has not ended (a zombie has ended).
bool running(int pid) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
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

TEST(DaemonMode, DetachedCopyWritesItsReportsAndEndsAtItsLimit) {
    auto runtime = SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    testing::TempDir dir;
    const std::string pid = std::to_string(runtime->Pid());
    // The work directory is given relative to where the tool is started, where the copy runs
    // too.
    const std::string reports = dir.File("reports");
    std::filesystem::create_directories(reports);
    RunOptions options;
    options.WorkDir = dir.Path();

    const RunResult launcher =
        RunTrevlin({"watch", "--daemon", "-p", pid, "-c", "1", "-o", "3", "-t", "thread>0", "-a",
                    "true", "-w", "reports"},
                   options);
    if (launcher.Err.find("not available in this build") != std::string::npos) {
        GTEST_SKIP() << "this build has no watch command yet";
    }
    ASSERT_EQ(launcher.ExitStatus, 0) << launcher.Err;
    EXPECT_NE(StripColours(launcher.Err).find("  Args: [--occurrences 3 --checkperiod 1"),
              std::string::npos)
        << launcher.Err;

    const std::string pidFile = onlyFileEndingWith(reports, ".pid");
    const std::string logFile = onlyFileEndingWith(reports, ".log");
    ASSERT_TRUE(pidFile.starts_with(reports + "/watcher" + pid + "_")) << pidFile;
    EXPECT_EQ(logFile, pidFile.substr(0, pidFile.size() - 4) + ".log");
    EXPECT_EQ(mode(pidFile), 0644u);
    EXPECT_EQ(mode(logFile), 0640u);
    const CopyGuard guard{std::atoi(testing::ReadFile(pidFile).c_str())};
    ASSERT_GT(guard.pid, 1);
    // Three checks a second apart are still ahead of it: the launcher did not wait for them.
    EXPECT_TRUE(running(guard.pid));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (running(guard.pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(running(guard.pid)) << testing::ReadFile(logFile);

    std::set<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(reports)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("watch_pid")) {
            written.insert(name.substr(0, name.find('_', 10) + 3));
        }
    }
    EXPECT_EQ(written, (std::set<std::string>{"watch_pid" + pid + "_00", "watch_pid" + pid + "_01",
                                              "watch_pid" + pid + "_02"}));
    const std::string log = StripColours(testing::ReadFile(logFile));
    EXPECT_NE(log.find("Watching started."), std::string::npos) << log;
    EXPECT_EQ(log.find("Stop watching"), std::string::npos) << log;
}

}  // namespace
}  // namespace trevlin::test
