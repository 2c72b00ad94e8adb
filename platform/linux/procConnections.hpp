// The TCP and UDP endpoints a process owns, found through its descriptor directory and the socket
// tables of its own network namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// Returns every TCP and UDP endpoint, IPv4 and IPv6, that process pid holds a descriptor for,
/// reading below procRoot (the proc file system's mount point). The order is that of the tables
/// (tcp, tcp6, udp, udp6) and, within one, of their rows; a socket held by several descriptors
/// appears once per descriptor, in ascending descriptor order. A process that does not exist or
/// ends while it is read owns none (an empty list, no error). Fails when the descriptor directory
/// or a table exists but cannot be read, for example for lack of permission. Blocks on reading
/// kernel files only.
[[nodiscard]] util::Result<std::vector<Connection>> ReadConnections(const std::string& procRoot,
                                                                    std::int32_t pid);

}  // namespace trevlin::platform
