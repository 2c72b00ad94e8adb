// `trevlin watch --unit NAME`: the runtime is the one in the service's cgroup, a cgroup the test
// makes in the machine's cgroup v2 tree and moves a real runtime into; a runtime beside it, in
// no such cgroup, is never taken.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The cgroup v2 tree: /sys/fs/cgroup itself, or the unified tree of a hybrid host; empty when
/// there is none.
std::string cgroupTwoRoot() {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (fs::exists(fs::path(root) / "cgroup.controllers")) {
            return root;
        }
    }
    return {};
}

/// A service's cgroup made for the test, system.slice made too when it is missing. The
/// destructor moves what is left in it back to the root cgroup and removes what it made.
class ServiceCgroup {
public:
    ServiceCgroup(const std::string& root, const std::string& unit)
        : slice(root + "/system.slice"), dir(slice + "/" + unit), treeRoot(root) {
        madeSlice = fs::create_directory(slice);
        fs::create_directory(dir);
    }
    ~ServiceCgroup() {
        std::ifstream procs(dir + "/cgroup.procs");
        std::string pid;
        while (procs >> pid) {
            std::ofstream(treeRoot + "/cgroup.procs") << pid << "\n";
        }
        ::rmdir(dir.c_str());
        if (madeSlice) {
            ::rmdir(slice.c_str());
        }
    }
    ServiceCgroup(const ServiceCgroup&) = delete;
    ServiceCgroup& operator=(const ServiceCgroup&) = delete;

    /// Moves process pid into the cgroup; false when the kernel refused.
    bool Take(std::int32_t pid) const {
        std::ofstream procs(dir + "/cgroup.procs");
        procs << pid << "\n";
        procs.flush();
        return procs.good();
    }

private:
    std::string slice;
    std::string dir;
    std::string treeRoot;
    bool madeSlice = false;
};

std::vector<std::string> reportsIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path().string());
    }
    return out;
}

TEST(UnitSelector, TakesTheRuntimeInTheServicesCgroupOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a service's cgroup needs root";
    }
    const std::string root = cgroupTwoRoot();
    if (root.empty()) {
        GTEST_SKIP() << "no cgroup v2 tree here";
    }
    const std::string name = fmt::format("trevlin-test-{:08x}", std::random_device{}());
    auto inUnit = SampleRuntime::Start();
    ASSERT_TRUE(inUnit.has_value()) << inUnit.error().Message;
    auto beside = SampleRuntime::Start();
    ASSERT_TRUE(beside.has_value()) << beside.error().Message;
    const std::string pid = std::to_string(inUnit->Pid());

    // The unit has no runtime yet: nothing is watched.
    {
        ServiceCgroup cgroup(root, name + ".service");
        TempDir work;
        RunOptions bounded;
        bounded.Deadline = 60s;
        const RunResult none = RunTrevlin({"watch", "--script", "--unit", name, "-t", "time=1",
                                           "-a", "echo", "-c", "1", "-o", "1", "-w", work.Path()},
                                          bounded);
        EXPECT_EQ(none.ExitStatus, 1) << none.Err;
        EXPECT_NE(StripColours(none.Err).find("No Varn runtime of the unit " + name + ".service"),
                  std::string::npos)
            << none.Err;

        ASSERT_TRUE(cgroup.Take(inUnit->Pid()));
        // Named with and without its type: the same unit.
        for (const std::string& given : {name, name + ".service"}) {
            SCOPED_TRACE(given);
            TempDir dir;
            const RunResult r =
                RunTrevlin({"watch", "--script", "--unit", given, "-t", "time=1", "-a",
                            "echo in <PID>", "-c", "1", "-o", "1", "-w", dir.Path()},
                           bounded);
            const std::string log = StripColours(r.Err);
            ASSERT_EQ(r.ExitStatus, 0) << log;
            EXPECT_NE(log.find("Runtime: the one of the unit " + name + ".service"),
                      std::string::npos)
                << log;
            const auto reports = reportsIn(dir.Path());
            ASSERT_EQ(reports.size(), 1u) << log;
            EXPECT_NE(ReadFile(reports[0]).find("\nin " + pid + "\n"), std::string::npos)
                << ReadFile(reports[0]);
        }
    }
}

// With --follow, the runtime that the unit runs after a restart is watched next.
TEST(UnitSelector, FollowsTheUnitAcrossARestart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a service's cgroup needs root";
    }
    const std::string root = cgroupTwoRoot();
    if (root.empty()) {
        GTEST_SKIP() << "no cgroup v2 tree here";
    }
    const std::string unit = fmt::format("trevlin-test-{:08x}.service", std::random_device{}());
    ServiceCgroup cgroup(root, unit);
    auto first = SampleRuntime::Start();
    ASSERT_TRUE(first.has_value()) << first.error().Message;
    const std::int32_t firstPid = first->Pid();
    ASSERT_TRUE(cgroup.Take(firstPid));

    TempDir reports;
    auto watch = BackgroundProgram::StartTrevlin({"watch", "--script", "--unit", unit, "--follow",
                                                  "-t", "time=1", "-c", "1", "-o", "0", "-a",
                                                  "echo on <PID>", "-w", reports.Path()});
    ASSERT_TRUE(watch) << watch.error().Message;
    ASSERT_TRUE(
        watch->WaitForErr("  Runtime: the one of the unit " + unit + ", followed across restarts"))
        << watch->Err();
    ASSERT_TRUE(watch->WaitForErr("Action output saved to")) << watch->Err();

    first->Stop();
    ASSERT_TRUE(watch->WaitForErr(fmt::format("Process {} has ended: ", firstPid))) << watch->Err();
    // The next runtime starts outside the unit and is watched once it is in it.
    auto second = SampleRuntime::Start();
    ASSERT_TRUE(second.has_value()) << second.error().Message;
    ASSERT_TRUE(cgroup.Take(second->Pid()));
    EXPECT_TRUE(
        watch->WaitForErr(fmt::format("Watching process {} (was {})", second->Pid(), firstPid)))
        << watch->Err();
    watch->Signal(SIGTERM);
}

TEST(UnitSelector, NamesThatAreNoUnitAreRefused) {
    for (const char* bad : {"../x", "a/b", "..", "my unit", "x\x1b[2J"}) {
        SCOPED_TRACE(bad);
        const RunResult r = RunTrevlin(
            {"watch", "--script", "--unit", bad, "-t", "time=1", "-a", "echo", "-w", "."});
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_NE(r.Err.find("is no systemd unit name"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find('\x1b' + std::string("[2J")), std::string::npos) << r.Err;
    }
    const RunResult both = RunTrevlin(
        {"watch", "--script", "--unit", "a", "--match", "b", "-t", "time=1", "-a", "echo"});
    EXPECT_EQ(both.ExitStatus, 1);
    EXPECT_NE(both.Err.find(R"(only one of the flags "pid", "pid-file", "match", "unit")"),
              std::string::npos)
        << both.Err;
}

}  // namespace
}  // namespace trevlin::test
