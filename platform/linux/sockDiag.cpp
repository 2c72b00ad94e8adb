// Walking a socket-diagnostics reply part.
#include "platform/linux/sockDiag.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trevlin::platform {

// Steps through the bytes by offset, checking a message's stated length against what is left
// before its payload is touched, and dropping a foreign sequence number before the type is looked
// at. A socket message goes to onSocket at once, so sockets already reported stay reported when a
// later message ends the walk with an error.
DiagPart WalkDiagPart(std::string_view part, std::uint32_t seq,
                      const std::function<void(const inet_diag_msg&)>& onSocket) {
    const std::size_t size = part.size();
    std::size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, part.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) {
            return {EPROTO, true};
        }
        const char* payload = part.data() + offset + NLMSG_HDRLEN;
        const std::size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
        // Lengths exclude the padding to 4 bytes: a message of 21 moves the offset by 24. Without
        // the cap, an unpadded last message would put offset past size and the unsigned size -
        // offset would wrap.
        offset = std::min(size, offset + NLMSG_ALIGN(header.nlmsg_len));
        if (header.nlmsg_seq != seq) {
            continue;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            return {0, true};
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            if (payloadSize < sizeof error) {
                return {EPROTO, true};
            }
            std::memcpy(&error, payload, sizeof error);
            // A dump ends with NLMSG_DONE; an error reply of 0 (an ack) would be odd, and a
            // negated INT_MIN has no value.
            return {error.error < 0 && error.error > -4096 ? -error.error : EPROTO, true};
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            continue;
        }
        if (payloadSize < sizeof(inet_diag_msg)) {
            return {EPROTO, true};
        }
        inet_diag_msg message{};
        std::memcpy(&message, payload, sizeof message);
        onSocket(message);
    }
    return {0, false};
}

}  // namespace trevlin::platform
