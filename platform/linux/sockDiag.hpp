// The replies of the kernel's socket-diagnostics netlink interface: one received part of a dump,
// walked message by message. Pure code over the bytes received, so that any part, however
// malformed, gives a result and never a read outside it.
#pragma once

#include <linux/inet_diag.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace trevlin::platform {

/// What one part of a dump reply said.
struct DiagPart {
    /// 0, the kernel's error (a positive errno) from an error message, or EPROTO for a message
    /// that makes no sense (a length below its header or past the part, an error message or a
    /// socket message too short for what it must hold).
    int Error = 0;
    /// The part ends the dump (NLMSG_DONE, or the error).
    bool Done = false;
};

/// Walks part, the bytes of one datagram from the kernel, calling onSocket for each socket
/// message (SOCK_DIAG_BY_FAMILY) of the request seq in order; messages of other requests and
/// types are skipped. Stops at the first message that ends the dump or makes no sense. Headers
/// and messages are copied out of part, so it needs no alignment.
[[nodiscard]] DiagPart WalkDiagPart(std::string_view part, std::uint32_t seq,
                                    const std::function<void(const inet_diag_msg&)>& onSocket);

}  // namespace trevlin::platform
