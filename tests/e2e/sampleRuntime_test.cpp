// The sample runtime helper: the knobs take effect in the real JVM, and stopping ends it for good.
#include "tests/support/sampleRuntime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace trevlin::test {
namespace {

int countThreads(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Counts the process's TCP and UDP sockets: its socket descriptors that appear in the socket
// tables (the JVM also holds a Unix socket pair of its own once it has closed a socket).
int countInetSockets(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    int n = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6", "/net/udp", "/net/udp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10; ++i) {
                fields >> field;
            }
            n += static_cast<int>(inodes.count(field));
        }
    }
    return n;
}

TEST(SampleRuntime, HoldsWhatTheKnobsAskForAndEndsOnStop) {
    auto plain = SampleRuntime::Start();
    ASSERT_TRUE(plain) << plain.error().Message;
    const int baseThreads = countThreads(plain->Pid());

    SampleRuntimeOptions options;
    options.IdleThreads = 7;
    options.Listeners = 2;
    options.Connections = 3;
    options.CloseWait = 1;
    options.UdpSockets = 1;
    options.HeapFraction = 0.5;
    auto rt = SampleRuntime::Start(options);
    ASSERT_TRUE(rt) << rt.error().Message;

    EXPECT_EQ(rt->Home(), SampleRuntimeHome());
    EXPECT_EQ(rt->Args().at(1), "-Dvarn.home=" + SampleRuntimeHome());
    ASSERT_EQ(rt->TcpPorts().size(), 2u);
    ASSERT_EQ(rt->UdpPorts().size(), 1u);
    EXPECT_NE(rt->TcpPorts()[0], 0);
    EXPECT_NE(rt->UdpPorts()[0], 0);
    EXPECT_GE(rt->HeldBytes(), 30u << 20);  // half of -Xmx64m, less what the JVM reports unusable
    // The JVM starts some helper threads on demand, so only a lower bound is exact.
    EXPECT_GE(countThreads(rt->Pid()), baseThreads + 7);
    // 2 listeners + 3 accepted ends + 2 open client ends + 1 UDP socket.
    EXPECT_EQ(countInetSockets(rt->Pid()), 8);

    const int pid = rt->Pid();
    const int status = rt->Stop();
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
    EXPECT_EQ(kill(pid, 0), -1) << "the runtime is still there after Stop";
    EXPECT_EQ(rt->Pid(), 0);
}

TEST(SampleRuntime, AStartThatFailsReportsTheRuntimeOutput) {
    SampleRuntimeOptions options;
    options.Connections = 1;
    options.CloseWait = 2;
    auto rt = SampleRuntime::Start(options);
    ASSERT_FALSE(rt);
    EXPECT_NE(rt.error().Message.find("--close-wait exceeds --connections"), std::string::npos)
        << rt.error().Message;
}

}  // namespace
}  // namespace trevlin::test
