// The endpoints of a process: real sockets of this test process, and a made-up proc tree for
// shared descriptors, missing tables and lines the kernel would not write.
#include "platform/linux/procConnections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

class Socket {
public:
    Socket(int domain, int type) : fd_(::socket(domain, type | SOCK_CLOEXEC, 0)) {}
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] int Fd() const { return fd_; }

private:
    int fd_;
};

std::uint16_t boundPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

const Connection* byFd(const std::vector<Connection>& connections, int fd) {
    const auto it = std::find_if(connections.begin(), connections.end(),
                                 [fd](const Connection& c) { return c.Fd == fd; });
    return it == connections.end() ? nullptr : &*it;
}

TEST(ProcConnections, FindsThisProcessesSocketsWithTheirDescriptors) {
    Socket listener(AF_INET, SOCK_STREAM);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener.Fd(), 4), 0);
    const std::uint16_t listenPort = boundPort(listener.Fd());

    Socket client(AF_INET, SOCK_STREAM);
    loopback.sin_port = htons(listenPort);
    ASSERT_EQ(::connect(client.Fd(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    Socket served(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(served.Fd(), 0);
    // The client's end goes away: the served end waits in CLOSE_WAIT.
    const std::uint16_t clientPort = boundPort(client.Fd());
    client.Close();

    Socket udp(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(udp.Fd(), reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6), 0);

    const auto got = ReadConnections("/proc", ::getpid());
    ASSERT_TRUE(got.has_value()) << got.error().Message;

    const Connection* listen = byFd(*got, listener.Fd());
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(*listen,
              (Connection{listener.Fd(), 2, 1, "LISTEN", "127.0.0.1", listenPort, "0.0.0.0", 0}));
    const Connection* closeWait = byFd(*got, served.Fd());
    ASSERT_NE(closeWait, nullptr);
    EXPECT_EQ(*closeWait, (Connection{served.Fd(), 2, 1, "CLOSE_WAIT", "127.0.0.1", listenPort,
                                      "127.0.0.1", clientPort}));
    const Connection* datagram = byFd(*got, udp.Fd());
    ASSERT_NE(datagram, nullptr);
    EXPECT_EQ(*datagram, (Connection{udp.Fd(), 10, 2, "", "::1", boundPort(udp.Fd()), "::", 0}));
    EXPECT_EQ(byFd(*got, client.Fd()), nullptr);
}

TEST(ProcConnections, AProcessThatEndedOwnsNone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const auto got = ReadConnections("/proc", child);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_TRUE(got->empty());
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ProcConnections, JoinsDescriptorsAndTablesOfAMadeUpProcTree) {
    const test::TempDir root;
    const fs::path pid = fs::path(root.Path()) / "4242";
    fs::create_directories(pid / "fd");
    fs::create_directories(pid / "net");
    // One socket behind two descriptors, a pipe, a UDP socket, and a socket in no table.
    fs::create_symlink("socket:[100]", pid / "fd" / "7");
    fs::create_symlink("socket:[100]", pid / "fd" / "3");
    fs::create_symlink("pipe:[100]", pid / "fd" / "4");
    fs::create_symlink("socket:[200]", pid / "fd" / "5");
    fs::create_symlink("socket:[300]", pid / "fd" / "6");
    writeFile(pid / "net" / "tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt\n"
              "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 "
              "999 1\n"
              "garbage\n"
              "   1: 0100007F:1F90 0100007F:C350 0E 00000000:00000000 00:00000000 00000000 0 0 "
              "100 1\n"
              "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 "
              "100 1\n"
              "   3: 0100007F:1F90");
    // No tcp6 table, as on a kernel without IPv6.
    writeFile(pid / "net" / "udp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt\n"
              " 12: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 "
              "200 2 0000000000000000 0\n");
    writeFile(pid / "net" / "udp6", "");

    const auto got = ReadConnections(root.Path(), 4242);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    const std::vector<Connection> want = {
        {3, 2, 1, "ESTABLISHED", "127.0.0.1", 8080, "127.0.0.1", 50000},
        {7, 2, 1, "ESTABLISHED", "127.0.0.1", 8080, "127.0.0.1", 50000},
        {5, 2, 2, "", "0.0.0.0", 53, "0.0.0.0", 0},
    };
    EXPECT_EQ(*got, want);

    const auto missing = ReadConnections(root.Path(), 4243);
    ASSERT_TRUE(missing.has_value()) << missing.error().Message;
    EXPECT_TRUE(missing->empty());
}

// The netlink dump and the text tables describe the same sockets: a real runtime with listeners,
// established and CLOSE_WAIT connections and UDP sockets, over IPv6 sockets (Java's default) and
// IPv4 ones, must give the same records either way.
TEST(ProcConnections, NetlinkAndTextTablesGiveTheSameRecords) {
    const std::vector<std::vector<std::string>> javaOptions = {
        {"-Xmx64m"}, {"-Xmx64m", "-Djava.net.preferIPv4Stack=true"}};
    for (const auto& options : javaOptions) {
        SCOPED_TRACE(options.back());
        test::SampleRuntimeOptions knobs;
        knobs.Listeners = 2;
        knobs.Connections = 3;
        knobs.CloseWait = 1;
        knobs.UdpSockets = 2;
        knobs.JavaOptions = options;
        auto runtime = test::SampleRuntime::Start(knobs);
        ASSERT_TRUE(runtime) << runtime.error().Message;

        auto viaNetlink = ReadConnections("/proc", runtime->Pid(), SocketSource::Netlink);
        ASSERT_TRUE(viaNetlink.has_value()) << viaNetlink.error().Message;
        auto viaTables = ReadConnections("/proc", runtime->Pid(), SocketSource::ProcTables);
        ASSERT_TRUE(viaTables.has_value()) << viaTables.error().Message;
        auto viaAny = ReadConnections("/proc", runtime->Pid());
        ASSERT_TRUE(viaAny.has_value()) << viaAny.error().Message;

        // Within a table the kernel's order may differ between the two interfaces.
        const auto byDescriptor = [](const Connection& a, const Connection& b) {
            return a.Fd < b.Fd;
        };
        for (auto* list : {&*viaNetlink, &*viaTables, &*viaAny}) {
            std::sort(list->begin(), list->end(), byDescriptor);
        }
        // At least 2 listeners, 6 ends of which one closed, and 2 UDP sockets.
        EXPECT_GE(viaTables->size(), 9U);
        EXPECT_EQ(*viaNetlink, *viaTables);
        EXPECT_EQ(*viaAny, *viaTables);
    }
}

// Sorted by descriptor, since the kernel's order within a table may change between two dumps.
std::vector<Connection> sortedByFd(std::vector<Connection> list) {
    std::sort(list.begin(), list.end(),
              [](const Connection& a, const Connection& b) { return a.Fd < b.Fd; });
    return list;
}

// Each step changes this process's sockets (or not) and reads them through one reader: the
// records always equal a fresh reading's; a change always makes the reading a full one, and
// without one the reader comes to reuse what it learned. Other processes of this user may make
// sockets meanwhile, which forces a full reading now and then: reuse is waited for, not assumed.
TEST(ConnectionReader, ReusesWhatItLearnedOnlyWhileNothingChanged) {
    const auto tcpListener = [] {
        auto s = std::make_unique<Socket>(AF_INET, SOCK_STREAM);
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s->Fd(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
        EXPECT_EQ(::listen(s->Fd(), 4), 0);
        return s;
    };
    std::vector<std::unique_ptr<Socket>> held;
    held.push_back(tcpListener());
    held.push_back(std::make_unique<Socket>(AF_INET6, SOCK_DGRAM));

    ConnectionReader reader("/proc");
    const auto check = [&](bool changed) {
        const auto got = reader.Read(::getpid());
        ASSERT_TRUE(got.has_value()) << got.error().Message;
        if (changed) {
            EXPECT_FALSE(reader.LastReadReused());
        }
        const auto fresh = ReadConnections("/proc", ::getpid());
        ASSERT_TRUE(fresh.has_value()) << fresh.error().Message;
        EXPECT_EQ(sortedByFd(*got), sortedByFd(*fresh));
        // Unchanged: within a few readings one reuses.
        bool reused = reader.LastReadReused();
        for (int i = 0; i < 50 && !reused; ++i) {
            const auto again = reader.Read(::getpid());
            ASSERT_TRUE(again.has_value()) << again.error().Message;
            EXPECT_EQ(sortedByFd(*again), sortedByFd(*fresh));
            reused = reader.LastReadReused();
        }
        EXPECT_TRUE(reused);
    };

    SCOPED_TRACE("first reading");
    check(true);
    {
        SCOPED_TRACE("a new socket");
        held.push_back(tcpListener());
        check(true);
    }
    {
        SCOPED_TRACE("another socket in place of one, under the same number");
        auto replacement = tcpListener();
        ASSERT_EQ(::dup3(replacement->Fd(), held[0]->Fd(), O_CLOEXEC), held[0]->Fd());
        replacement->Close();
        check(true);
    }
    {
        SCOPED_TRACE("a second descriptor of one socket");
        held.push_back(std::make_unique<Socket>(::fcntl(held[1]->Fd(), F_DUPFD_CLOEXEC, 0)));
        check(true);
    }
    {
        SCOPED_TRACE("a socket closed");
        held.erase(held.begin() + 1);
        check(true);
    }
}

TEST(ProcConnections, NetlinkOnlyAnswersForOurNetworkNamespace) {
    // A made-up proc tree has no namespace link: only the text tables can describe it.
    const test::TempDir root;
    const fs::path pid = fs::path(root.Path()) / "4242";
    fs::create_directories(pid / "fd");
    fs::create_symlink("socket:[100]", pid / "fd" / "3");
    const auto got = ReadConnections(root.Path(), 4242, SocketSource::Netlink);
    EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace trevlin::platform
