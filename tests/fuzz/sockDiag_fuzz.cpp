// Fuzz target for one part of a socket-diagnostics netlink reply (the kernel formats it, but the
// walk must hold for any bytes). The walk stays inside the part, hands on only socket messages of
// the request asked, at most one per header-and-message of bytes, and ends a part that holds a
// length it cannot follow with EPROTO.
//
// Input: four bytes of the sequence number asked, then the part.
//
// fuzz-sources: platform/linux/sockDiag.cpp
#include <linux/netlink.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/sockDiag.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    std::uint32_t seq = 0;
    std::memcpy(&seq, data, sizeof seq);
    const std::string_view part(reinterpret_cast<const char*>(data) + 4, size - 4);

    std::size_t sockets = 0;
    const auto walked =
        trevlin::platform::WalkDiagPart(part, seq, [&](const inet_diag_msg&) { ++sockets; });
    Check(sockets <= part.size() / (NLMSG_HDRLEN + sizeof(inet_diag_msg)),
          "more sockets than the bytes can hold");
    Check(walked.Error >= 0 && walked.Error < 4096, "an error that is no errno");
    Check(walked.Error == 0 || walked.Done, "an error that does not end the dump");
    // The same bytes in a buffer that starts off alignment walk the same way.
    std::string shifted(1, '\0');
    shifted.append(part);
    std::size_t again = 0;
    const auto second = trevlin::platform::WalkDiagPart(std::string_view(shifted).substr(1), seq,
                                                        [&](const inet_diag_msg&) { ++again; });
    Check(again == sockets && second.Error == walked.Error && second.Done == walked.Done,
          "the walk depends on alignment");
    return 0;
}
