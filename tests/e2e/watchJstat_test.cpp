// The built binary and the jstat that the runtime triggers fall back on when the runtime has no
// performance-data file: a stop while that jstat hangs ends it (its whole process group) and the
// watch at once, whichever trigger runs it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether pid names a process that has not ended (a zombie has ended).
bool alive(const std::string& pid) {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A JDK home of its own: the real JDK's files linked in, a copy of its java launcher (so that a
// runtime started from it names this home as its own), and a jstat that never ends by itself. The
// jstat writes the pid of the program it waits on to "waiting" beside the home.
class HangingJdk {
public:
    HangingJdk() {
        const fs::path real = fs::path(TREVLIN_SAMPLE_JAVA).parent_path().parent_path();
        fs::create_directories(Home() + "/bin");
        for (const auto& entry : fs::directory_iterator(real)) {
            if (entry.path().filename() != "bin") {
                fs::create_symlink(entry.path(), Home() + "/" + entry.path().filename().string());
            }
        }
        fs::copy_file(TREVLIN_SAMPLE_JAVA, Java());
        const std::string jstat = Home() + "/bin/jstat";
        std::ofstream(jstat) << "#!/bin/sh\n"
                                "sleep 600 &\n"
                                "echo $! > '"
                             << Waiting() << ".new' && mv '" << Waiting() << ".new' '" << Waiting()
                             << "'\n"
                                "wait\n";
        fs::permissions(jstat, fs::perms::owner_all);
    }
    [[nodiscard]] std::string Home() const { return dir.Path() + "/jdk"; }
    [[nodiscard]] std::string Java() const { return Home() + "/bin/java"; }
    [[nodiscard]] std::string Waiting() const { return dir.Path() + "/waiting"; }

private:
    TempDir dir;
};

class StopDuringJstat : public ::testing::TestWithParam<std::string> {};

TEST_P(StopDuringJstat, EndsTheHangingJstatAndTheWatchAtOnce) {
    // What trevlin's kills end comes to this process, to be seen ended here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    HangingJdk jdk;
    SampleRuntimeOptions options;
    options.Java = jdk.Java();
    options.JavaOptions = {"-Xmx64m"};
    auto started = SampleRuntime::Start(options);
    ASSERT_TRUE(started) << started.error().Message;
    const std::string pid = std::to_string(started->Pid());
    // The performance-data file removed under the runtime: the triggers can only ask jstat. (A
    // runtime started without one is refused for these kinds at start.)
    const std::string perfData =
        "/tmp/hsperfdata_" + std::string(::getpwuid(::getuid())->pw_name) + "/" + pid;
    ASSERT_TRUE(WaitForFile(perfData)) << perfData;
    fs::remove(perfData);
    TempDir work;

    auto watch = BackgroundProgram::StartTrevlin(
        {"watch", "-d", "-p", pid, "-c", "1", "-w", work.Path(), "-a", "true", "-t", GetParam()});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(WaitForFile(jdk.Waiting())) << watch->Err();
    const std::string sleeper = std::string(util::Trim(ReadFile(jdk.Waiting())));
    ASSERT_TRUE(alive(sleeper));

    watch->Signal(SIGTERM);
    const RunResult r = watch->Wait(90s);
    ASSERT_FALSE(r.TimedOut) << r.Err;
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    EXPECT_NE(err.find("Stop watching PID " + pid + ". Number of executions 0."), std::string::npos)
        << err;
    // Ended by the stop, not by its own time limit.
    EXPECT_EQ(err.find("did not end within"), std::string::npos) << err;
    // The stop ended the group jstat ran in, not only jstat itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (alive(sleeper) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(alive(sleeper));
    int status = 0;
    ::waitpid(std::stoi(sleeper), &status, WNOHANG);
}

INSTANTIATE_TEST_SUITE_P(Triggers, StopDuringJstat,
                         ::testing::Values("heap>90", "gc>90", "metaspace>1"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return param.param.substr(0, param.param.find('>'));
                         });

}  // namespace
}  // namespace trevlin::test
