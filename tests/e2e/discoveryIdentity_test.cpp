// Discovery runs each runtime's own program with -version. Another user owns that program: the
// built binary must run it with that user's identity (or not at all), in a process group of its
// own, and never wait for it longer than the query's time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int nobody = 65534;

// The files named <prefix>.<parent>.<pid> in dir written by children of parent, as pid and
// content. Discovery run elsewhere on the machine at the same time may run the program too.
std::vector<std::pair<long, std::string>> notes(const std::string& dir, const std::string& prefix,
                                                std::int32_t parent) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    const std::string start = prefix + "." + std::to_string(parent) + ".";
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start)) {
            found.emplace_back(std::atol(name.c_str() + start.size()),
                               ReadFile(entry.path().string()));
        }
    }
    return found;
}

// Runs the built binary's pids with debug output through program (with its arguments before the
// binary's path, or none), and returns its pid and result.
std::pair<std::int32_t, RunResult> runPids(const std::string& program,
                                           std::vector<std::string> args) {
    args.insert(args.end(), {"pids", "-d", "--script"});
    auto started = program.empty() ? BackgroundProgram::StartTrevlin(args)
                                   : BackgroundProgram::Start(program, args);
    EXPECT_TRUE(started) << started.error().Message;
    if (!started) {
        return {0, RunResult{}};
    }
    const std::int32_t pid = started->Pid();
    return {pid, started->Wait(120s)};
}

TEST(DiscoveryIdentity, VersionQueryRunsAsTheOwnerInItsOwnGroupAndIsCutShort) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a process of another user needs root";
    }
    TempDir dir;
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string shared = dir.File("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    // The runtime's own program notes who runs it and in which group (this machine's pids: its
    // parent is the trevlin that runs it), then never ends by itself.
    fs::create_directory(dir.File("bin"));
    const std::string program = dir.File("bin/java");
    fs::copy_file(TREVLIN_TEST_FAKE_JAVA, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    dir.WriteFile("bin/java.sh",
                  "read -r line < /proc/self/stat; set -- $line\n"
                  "id > '" +
                      shared +
                      "/id.'$4.$1\n"
                      "echo \"$1 $5\" > '" +
                      shared +
                      "/group.'$4.$1\n"
                      "exec sleep 30\n");
    fs::permissions(dir.File("bin/java.sh"), fs::perms::all);

    // A process of uid 65534 that runs the program as a runtime would.
    const std::string id = std::to_string(nobody);
    auto started =
        BackgroundProgram::Start("setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                             "--", program, "-Dvarn.home=/x", "java.Main"});
    ASSERT_TRUE(started) << started.error().Message;
    BackgroundProgram owner = std::move(*started);
    const std::string cmdline = "/proc/" + std::to_string(owner.Pid()) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + 60s;
    // setpriv's command line holds the same words: wait for its exec, which names the program
    // first.
    while (!ReadFile(cmdline).starts_with(program + '\0' + "-D") &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string debugLine =
        "Java version query of process " + std::to_string(owner.Pid()) + " stopped after 5 seconds";

    const auto [trevlin, r] = runPids("", {});
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(StripColours(r.Err).find(debugLine), std::string::npos) << r.Err;
    const auto ids = notes(shared, "id", trevlin);
    ASSERT_EQ(ids.size(), 1u) << r.Err;
    EXPECT_TRUE(ids[0].second.starts_with("uid=65534(")) << ids[0].second;
    EXPECT_EQ(ids[0].second.find("uid=0("), std::string::npos) << ids[0].second;
    EXPECT_EQ(ids[0].second.find("groups=0("), std::string::npos) << ids[0].second;
    const auto groups = notes(shared, "group", trevlin);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].second,
              std::to_string(groups[0].first) + " " + std::to_string(groups[0].first) + "\n");
    // The slow program did not outlive the query's limit: it was killed (waited for, as the
    // kernel reaps it after trevlin has ended).
    const auto gone = std::chrono::steady_clock::now() + 20s;
    while (::kill(static_cast<pid_t>(ids[0].first), 0) == 0 &&
           std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(50ms);
    }
    const bool programLeft = ::kill(static_cast<pid_t>(ids[0].first), 0) == 0;
    ::kill(static_cast<pid_t>(ids[0].first), SIGKILL);
    EXPECT_FALSE(programLeft);

    // A user who is neither root nor the owner cannot take the owner's identity: no query.
    const auto [otherTrevlin, other] =
        runPids("setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups", TREVLIN_BINARY});
    EXPECT_EQ(other.ExitStatus, 0) << other.Err;
    EXPECT_NE(StripColours(other.Err).find("Java version of process " +
                                           std::to_string(owner.Pid()) + " not queried"),
              std::string::npos)
        << other.Err;
    EXPECT_TRUE(notes(shared, "id", otherTrevlin).empty());
}

}  // namespace
}  // namespace trevlin::test
