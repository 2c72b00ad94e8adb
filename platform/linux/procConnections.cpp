// Reads a process's descriptor directory and its namespace's socket tables and joins them on the
// socket inode. The tables come from a socket-diagnostics netlink dump when the process shares
// our network namespace (the text tables get slow with many sockets), else from /proc.
#include "platform/linux/procConnections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/fd.hpp"
#include "platform/linux/procNet.hpp"
#include "platform/linux/processFacts.hpp"
#include "platform/linux/sockDiag.hpp"

namespace trevlin::platform {
namespace {

// Errors that mean the process is gone (or was never there): it then owns no endpoints.
bool processGone(int errnum) { return errnum == ENOENT || errnum == ESRCH; }

int openAt(int dirFd, const char* name, int flags) {
    return RetryOnInterrupt([&] { return ::openat(dirFd, name, flags | O_RDONLY | O_CLOEXEC); });
}

// Calls onLine for every line of a kernel file, reading it in large chunks through one buffer.
// The socket tables are generated as they are read and may run to megabytes, so they are not
// held whole. Returns 0, or the errno of a failed read.
template <typename OnLine>
int forEachLine(int fd, OnLine&& onLine) {
    constexpr std::size_t chunk = 256 * 1024;
    std::string buffer(chunk, '\0');
    std::size_t kept = 0;  // the start of a line that continues in the next chunk
    for (;;) {
        if (buffer.size() - kept < chunk / 2) {
            buffer.resize(buffer.size() * 2);  // a line longer than half a chunk
        }
        const ssize_t n = RetryOnInterrupt(
            [&] { return ::read(fd, buffer.data() + kept, buffer.size() - kept); });
        if (n < 0) {
            return errno;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        std::string_view rest(buffer.data(), filled);
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            onLine(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        if (n == 0) {
            if (!rest.empty()) {
                onLine(rest);
            }
            return 0;
        }
        kept = rest.size();
        std::memmove(buffer.data(), rest.data(), kept);
    }
}

struct Table {
    const char* path;
    SocketTable kind;
};
constexpr std::array<Table, 4> tables = {{
    {"net/tcp", SocketTable::Tcp},
    {"net/tcp6", SocketTable::Tcp6},
    {"net/udp", SocketTable::Udp},
    {"net/udp6", SocketTable::Udp6},
}};

// (socket inode, descriptor) pairs in ascending order.
using SocketFds = std::vector<std::pair<std::uint64_t, std::int64_t>>;

struct Descriptors {
    std::vector<std::int64_t> numbers;  // every descriptor, ascending
    SocketFds sockets;                  // only when the links were read
};

// Lists the descriptors and, when readLinks, collects the socket inodes among them. A
// descriptor closed between listing and reading its link is simply missed.
util::Result<Descriptors> listDescriptors(int pidFd, const std::string& where, bool readLinks) {
    Descriptors out;
    const int fdDirFd = openAt(pidFd, "fd", O_DIRECTORY);
    if (fdDirFd < 0) {
        if (processGone(errno)) {
            return out;
        }
        return tl::unexpected(util::SystemError("opening", where + "/fd", errno));
    }
    OwnedDir dir(::fdopendir(fdDirFd));
    if (!dir) {
        const int err = errno;
        ::close(fdDirFd);
        return tl::unexpected(util::SystemError("opening", where + "/fd", err));
    }

    std::array<char, 64> link{};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        std::int64_t fd = 0;
        const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || ptr != name.data() + name.size()) {
            continue;  // "." and ".."
        }
        out.numbers.push_back(fd);
        if (!readLinks) {
            continue;
        }
        const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
        if (n <= 0) {
            continue;
        }
        if (const auto inode =
                ParseSocketLink(std::string_view(link.data(), static_cast<std::size_t>(n)))) {
            out.sockets.emplace_back(*inode, fd);
        }
    }
    std::sort(out.numbers.begin(), out.numbers.end());
    std::sort(out.sockets.begin(), out.sockets.end());
    return out;
}

// Appends one record per descriptor of the socket inode, if the process owns it. decode yields
// the table row as an optional SocketEntry and runs only for owned sockets.
// Returns whether the process holds the socket.
template <typename Decode>
bool appendOwned(const SocketFds& sockets, std::uint64_t inode, Decode&& decode,
                 std::vector<Connection>& out) {
    const auto [first, last] =
        std::equal_range(sockets.begin(), sockets.end(), std::pair{inode, std::int64_t{0}},
                         [](const auto& x, const auto& y) { return x.first < y.first; });
    if (first == last) {
        return false;
    }
    std::optional<SocketEntry> entry = decode();
    if (!entry) {
        return true;
    }
    for (auto it = first; it != last; ++it) {
        Connection c{it->second, entry->Family,    entry->Type, {},
                     {},         entry->LocalPort, {},          entry->RemotePort};
        // Nearly every socket has one descriptor: its texts move, the rare rest copy.
        if (std::next(it) == last) {
            c.Status = std::move(entry->Status);
            c.LocalIP = std::move(entry->LocalIP);
            c.RemoteIP = std::move(entry->RemoteIP);
        } else {
            c.Status = entry->Status;
            c.LocalIP = entry->LocalIP;
            c.RemoteIP = entry->RemoteIP;
        }
        out.push_back(std::move(c));
    }
    return true;
}

// Reads one text table and appends the owned rows. Returns 0, or the errno of a failure; a
// missing table (no IPv6 in the kernel, or the process ended) counts as empty.
int readProcTable(int pidFd, const Table& table, const SocketFds& sockets,
                  std::vector<Connection>& out) {
    UniqueFd file(openAt(pidFd, table.path, 0));
    if (file.Get() < 0) {
        return processGone(errno) ? 0 : errno;
    }
    const int err = forEachLine(file.Get(), [&](std::string_view line) {
        // The tables list the whole namespace; decode only rows this process owns.
        if (const auto inode = SocketLineInode(line)) {
            appendOwned(
                sockets, *inode, [&] { return ParseSocketLine(line, table.kind); }, out);
        }
    });
    return processGone(err) ? 0 : err;
}

bool isIpv6(SocketTable kind) { return kind == SocketTable::Tcp6 || kind == SocketTable::Udp6; }
bool isTcp(SocketTable kind) { return kind == SocketTable::Tcp || kind == SocketTable::Tcp6; }

// True when process pidFd lives in the network namespace of whoever reads procRoot/self, that
// is ours: only then does our netlink socket see its sockets.
bool inOurNetNamespace(const std::string& procRoot, int pidFd) {
    struct stat own {};
    struct stat theirs {};
    if (::stat((procRoot + "/self/ns/net").c_str(), &own) != 0 ||
        ::fstatat(pidFd, "ns/net", &theirs, 0) != 0) {
        return false;
    }
    return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

std::string addressText(int family, const std::uint32_t (&address)[4]) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, address, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

SocketEntry entryOf(const inet_diag_msg& message, SocketTable kind) {
    SocketEntry entry;
    entry.Inode = message.idiag_inode;
    entry.Family = isIpv6(kind) ? 10 : 2;
    entry.Type = isTcp(kind) ? 1 : 2;
    const int family = isIpv6(kind) ? AF_INET6 : AF_INET;
    entry.LocalIP = addressText(family, message.id.idiag_src);
    entry.LocalPort = ntohs(message.id.idiag_sport);
    entry.RemoteIP = addressText(family, message.id.idiag_dst);
    entry.RemotePort = ntohs(message.id.idiag_dport);
    return entry;
}

// A socket-diagnostics netlink socket that dumps one socket table at a time.
class DiagSocket {
public:
    // Returns 0, or the errno of a failure to create the socket.
    int Open() {
        sock.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        return sock.Valid() ? 0 : errno;
    }

    // Dumps every socket of the table's protocol and family that a descriptor can hold, and
    // appends the owned ones. Returns 0, or an errno: that of a failed call, the kernel's error
    // reply, or EPROTO/EMSGSIZE for a reply that makes no sense. Nothing is appended then; the
    // socket is left unusable for further dumps.
    // onOther(message) sees every socket of the dump that the process does not hold.
    template <typename OnOther>
    int Dump(SocketTable kind, const SocketFds& sockets, std::vector<Connection>& out,
             OnOther&& onOther) {
        const std::uint32_t seq = ++lastSeq;
        if (const int err = request(kind, seq); err != 0) {
            return err;
        }
        // Records go straight to out; a failed dump takes back what it added.
        const std::size_t before = out.size();
        const int family = isIpv6(kind) ? AF_INET6 : AF_INET;
        const int err = receive(seq, [&](const inet_diag_msg& message) {
            if (message.idiag_family != family) {
                return;
            }
            const bool owned = appendOwned(
                sockets, message.idiag_inode,
                [&]() -> std::optional<SocketEntry> {
                    auto entry = entryOf(message, kind);
                    if (isTcp(kind)) {
                        const auto name = TcpStateName(message.idiag_state);
                        if (!name) {
                            return std::nullopt;
                        }
                        entry.Status = *name;
                    }
                    return entry;
                },
                out);
            if (!owned) {
                onOther(message);
            }
        });
        if (err != 0) {
            out.resize(before);
            return err;
        }
        return 0;
    }

private:
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    };

    int request(SocketTable kind, std::uint32_t seq) {
        Request req{};
        req.header.nlmsg_len = sizeof req;
        req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.header.nlmsg_seq = seq;
        req.body.sdiag_family = isIpv6(kind) ? AF_INET6 : AF_INET;
        req.body.sdiag_protocol = isTcp(kind) ? IPPROTO_TCP : IPPROTO_UDP;
        // Every state but those of sockets no descriptor can hold (inode 0 in the text tables
        // too): TIME_WAIT (6) and the kernel's request sockets, NEW_SYN_RECV (12).
        constexpr std::uint32_t ownerless = (1U << 6) | (1U << 12);
        req.body.idiag_states = ~ownerless;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t n = RetryOnInterrupt([&] {
            return ::sendto(sock.Get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
        });
        if (n < 0) {
            return errno;
        }
        return static_cast<std::size_t>(n) == sizeof req ? 0 : EPROTO;
    }

    // Reads the parts of the reply to request seq until NLMSG_DONE, calling onMessage for each
    // socket. Messages of other requests or senders are skipped; headers are copied out of the
    // buffer, so no alignment is assumed.
    int receive(std::uint32_t seq, const std::function<void(const inet_diag_msg&)>& onMessage) {
        for (;;) {
            sockaddr_nl from{};
            iovec part{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &part;
            msg.msg_iovlen = 1;
            const ssize_t n = RetryOnInterrupt([&] { return ::recvmsg(sock.Get(), &msg, 0); });
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                return EPROTO;
            }
            if ((msg.msg_flags & MSG_TRUNC) != 0) {
                return EMSGSIZE;
            }
            if (from.nl_pid != 0) {
                continue;  // not the kernel
            }
            const DiagPart walked = WalkDiagPart(
                std::string_view(buffer.data(), static_cast<std::size_t>(n)), seq, onMessage);
            if (walked.Done) {
                return walked.Error;
            }
        }
    }

    UniqueFd sock;
    std::uint32_t lastSeq = 0;
    // The kernel fills dump parts up to 32 KiB; a larger buffer never truncates one.
    std::vector<char> buffer = std::vector<char>(64 * 1024);
};

}  // namespace

struct ConnectionReader::Memo {
    std::int32_t pid = 0;
    std::vector<std::int64_t> descriptors;  // every descriptor number, ascending
    SocketFds sockets;
    /// Inodes of sockets of the process's user that it did not hold, ascending.
    std::vector<std::uint64_t> others;
};

namespace {

// The one reading behind ReadConnections and ConnectionReader. With a memo it may reuse, and
// then refreshes, what the previous reading of the same process learned (see ConnectionReader).
util::Result<std::vector<Connection>> readConnections(const std::string& procRoot, std::int32_t pid,
                                                      SocketSource source,
                                                      ConnectionReader::Memo* memo, bool& reused) {
    reused = false;
    std::vector<Connection> connections;
    const std::string where = procRoot + "/" + std::to_string(pid);
    // One directory handle for every file of the process, so a recycled pid cannot mix two
    // processes' answers once the directory is open.
    UniqueFd pidDir(openAt(AT_FDCWD, where.c_str(), O_DIRECTORY));
    if (pidDir.Get() < 0) {
        if (processGone(errno)) {
            return connections;
        }
        return tl::unexpected(util::SystemError("opening", where, errno));
    }
    // The owner of the process's directory is the user its sockets are made with.
    struct stat owner {};
    const bool knowsOwner = ::fstat(pidDir.Get(), &owner) == 0;
    const bool canReuse = memo != nullptr && memo->pid == pid && knowsOwner;

    auto listed = listDescriptors(pidDir.Get(), where, !canReuse);
    if (!listed) {
        return tl::unexpected(listed.error());
    }
    // The numbers a later reading compares with are those of this listing, made before this
    // reading opened its netlink socket: when the process read is this one, a listing made
    // later would count that socket too and never match again.
    std::vector<std::int64_t> numbers = listed->numbers;

    // Netlink answers for our own namespace only. Once it fails (not permitted, a protocol the
    // kernel cannot dump, an odd reply) the remaining tables come from /proc.
    DiagSocket diag;
    bool useNetlink = false;
    if (source != SocketSource::ProcTables) {
        if (inOurNetNamespace(procRoot, pidDir.Get())) {
            const int err = diag.Open();
            useNetlink = err == 0;
            if (err != 0 && source == SocketSource::Netlink) {
                return tl::unexpected(
                    util::SystemError("opening", "a socket-diagnostics netlink socket", err));
            }
        } else if (source == SocketSource::Netlink) {
            return util::Fail("process " + std::to_string(pid) +
                              " is not in this network namespace");
        }
    }

    if (canReuse && useNetlink && numbers == memo->descriptors) {
        // A socket of the process's user that was not there at the last full reading may be
        // one the process holds now: then every link is read after all.
        bool changed = false;
        const auto onOther = [&](const inet_diag_msg& message) {
            if (message.idiag_uid == owner.st_uid && message.idiag_inode != 0 &&
                !std::binary_search(memo->others.begin(), memo->others.end(),
                                    std::uint64_t{message.idiag_inode})) {
                changed = true;
            }
        };
        connections.reserve(memo->sockets.size());
        bool dumped = true;
        for (const Table& table : tables) {
            if (changed || diag.Dump(table.kind, memo->sockets, connections, onOther) != 0) {
                dumped = false;
                break;
            }
        }
        if (dumped && !changed) {
            reused = true;
            return connections;
        }
        connections.clear();
        listed = listDescriptors(pidDir.Get(), where, true);
        if (!listed) {
            return tl::unexpected(listed.error());
        }
        if (diag.Open() != 0) {
            useNetlink = false;
        }
    } else if (canReuse) {
        listed = listDescriptors(pidDir.Get(), where, true);
        if (!listed) {
            return tl::unexpected(listed.error());
        }
    }
    const SocketFds& sockets = listed->sockets;
    if (memo != nullptr) {
        *memo = ConnectionReader::Memo{};
    }
    if (sockets.empty()) {
        return connections;
    }

    // Each socket descriptor gives at most one record.
    connections.reserve(sockets.size());
    std::vector<std::uint64_t> others;
    const auto onOther = [&](const inet_diag_msg& message) {
        if (knowsOwner && message.idiag_uid == owner.st_uid && message.idiag_inode != 0) {
            others.push_back(message.idiag_inode);
        }
    };
    bool allNetlink = true;
    for (const Table& table : tables) {
        if (useNetlink) {
            const int err = diag.Dump(table.kind, sockets, connections, onOther);
            if (err == 0) {
                continue;
            }
            if (source == SocketSource::Netlink) {
                return tl::unexpected(util::SystemError(
                    "dumping", std::string("the socket table ") + table.path + " over netlink",
                    err));
            }
            useNetlink = false;
        }
        allNetlink = false;
        if (const int err = readProcTable(pidDir.Get(), table, sockets, connections); err != 0) {
            return tl::unexpected(util::SystemError("reading", where + "/" + table.path, err));
        }
    }
    // Only a reading whose dumps saw every socket of the user can tell a later one what is new.
    if (memo != nullptr && allNetlink && knowsOwner) {
        std::sort(others.begin(), others.end());
        memo->pid = pid;
        memo->descriptors = std::move(numbers);
        memo->sockets = std::move(listed->sockets);
        memo->others = std::move(others);
    }
    return connections;
}

}  // namespace

util::Result<std::vector<Connection>> ReadConnections(const std::string& procRoot, std::int32_t pid,
                                                      SocketSource source) {
    bool reused = false;
    return readConnections(procRoot, pid, source, nullptr, reused);
}

ConnectionReader::ConnectionReader(std::string procRoot)
    : root(std::move(procRoot)), memo(std::make_unique<Memo>()) {}

ConnectionReader::~ConnectionReader() = default;

util::Result<std::vector<Connection>> ConnectionReader::Read(std::int32_t pid) {
    return readConnections(root, pid, SocketSource::Any, memo.get(), reused);
}

util::Result<std::vector<Connection>> LinuxProcessFacts::Connections(std::int32_t pid) {
    if (!connectionReader) {
        connectionReader = std::make_shared<ConnectionReader>(root);
    }
    return connectionReader->Read(pid);
}

}  // namespace trevlin::platform
