// The TCP and UDP endpoints a process owns, found through its descriptor directory and the socket
// tables of its own network namespace (from the kernel's socket-diagnostics netlink interface, or
// from the text tables below /proc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// Where the socket tables come from.
enum class SocketSource {
    /// The kernel's socket-diagnostics netlink interface when the process shares our network
    /// namespace and the interface answers; the text tables below the proc root otherwise.
    Any,
    /// Only the text tables (net/tcp, net/tcp6, net/udp, net/udp6) of the process.
    ProcTables,
    /// Only the netlink interface: fails when the process is in another network namespace or
    /// the interface does not answer.
    Netlink,
};

/// Returns every TCP and UDP endpoint, IPv4 and IPv6, that process pid holds a descriptor for,
/// reading below procRoot (the proc file system's mount point). The order is that of the tables
/// (tcp, tcp6, udp, udp6) and, within one, the kernel's; a socket held by several descriptors
/// appears once per descriptor, in ascending descriptor order. Either source gives the same
/// records. A process that does not exist or ends while it is read owns none (an empty list, no
/// error). Fails when the descriptor directory or a table exists but cannot be read, for example
/// for lack of permission. Blocks on reading kernel files and netlink replies only.
[[nodiscard]] util::Result<std::vector<Connection>> ReadConnections(
    const std::string& procRoot, std::int32_t pid, SocketSource source = SocketSource::Any);

/// Reads a process's endpoints as ReadConnections does with SocketSource::Any, and remembers
/// which socket inode each descriptor held. Reading every descriptor's link is most of a reading's
/// cost with thousands of sockets, so the next Read of the same process skips it when nothing
/// shows a change: the same descriptor numbers, and no socket in the netlink dump that belongs to
/// the process's user and was not seen at the last full reading. A socket the process created,
/// received or got in place of another since then is such a socket, and a new or closed
/// descriptor changes the numbers; either makes the reading a full one. Not thread-safe.
class ConnectionReader {
public:
    explicit ConnectionReader(std::string procRoot);
    ~ConnectionReader();
    ConnectionReader(const ConnectionReader&) = delete;
    ConnectionReader& operator=(const ConnectionReader&) = delete;

    /// Returns what ReadConnections(procRoot, pid) would.
    [[nodiscard]] util::Result<std::vector<Connection>> Read(std::int32_t pid);
    /// Whether the last Read reused what an earlier one learned instead of reading every link.
    [[nodiscard]] bool LastReadReused() const { return reused; }

    struct Memo;

private:
    std::string root;
    std::unique_ptr<Memo> memo;
    bool reused = false;
};

}  // namespace trevlin::platform
