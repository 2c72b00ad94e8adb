// The TCP and UDP endpoints a process owns, found through its descriptor directory and the socket
// tables of its own network namespace (from the kernel's socket-diagnostics netlink interface, or
// from the text tables below /proc).
#pragma once

#include <cstdint>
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

}  // namespace trevlin::platform
