// Fuzz target for the kernel's socket tables and descriptor links. Any line must decode or be
// refused without a crash, the quick inode reader must agree with the full decoder, and a row
// written the way the kernel writes it must decode to its own addresses, ports, state and inode.
//
// Input: the first byte picks the mode and the table. Odd: the rest is one table line as it is.
// Even: the next bytes give the fields of a well-formed row.
//
// fuzz-sources: platform/linux/procNet.cpp
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/procNet.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;
using trevlin::platform::SocketTable;

namespace {

constexpr SocketTable tables[] = {SocketTable::Tcp, SocketTable::Tcp6, SocketTable::Udp,
                                  SocketTable::Udp6};

// The kernel prints each 32-bit word of an address as one number in the machine's byte order
// (little-endian here), so the bytes of each word come out reversed.
std::string hexAddress(const unsigned char* bytes, std::size_t size) {
    std::string hex;
    for (std::size_t word = 0; word < size; word += 4) {
        hex += fmt::format("{:02X}{:02X}{:02X}{:02X}", bytes[word + 3], bytes[word + 2],
                           bytes[word + 1], bytes[word]);
    }
    return hex;
}

std::string textAddress(const unsigned char* bytes, bool ipv6) {
    if (!ipv6) {
        return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    char text[INET6_ADDRSTRLEN] = {};
    Check(inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr, "inet_ntop failed");
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::uint8_t mode = in.Byte();
    const SocketTable table = tables[(mode >> 1) % 4];
    const bool ipv6 = table == SocketTable::Tcp6 || table == SocketTable::Udp6;
    const bool tcp = table == SocketTable::Tcp || table == SocketTable::Tcp6;

    if (mode % 2 == 1) {
        const std::string_view line = in.Rest();
        const auto entry = trevlin::platform::ParseSocketLine(line, table);
        const auto inode = trevlin::platform::SocketLineInode(line);
        if (entry) {
            Check(inode == entry->Inode, "the quick inode reader disagrees");
            Check(entry->LocalPort <= 0xFFFF && entry->RemotePort <= 0xFFFF, "a port too large");
            Check(entry->Family == (ipv6 ? 10U : 2U), "the family does not fit the table");
            Check(entry->Type == (tcp ? 1U : 2U), "the type does not fit the table");
            Check(tcp != entry->Status.empty(), "a state where none belongs, or none");
        }
        const auto link = trevlin::platform::ParseSocketLink(line);
        if (link) {
            const bool shaped = line.size() > 9 && line.substr(0, 8) == "socket:[" &&
                                line.back() == ']' &&
                                line.substr(8, line.size() - 9).find_first_not_of("0123456789") ==
                                    std::string_view::npos;
            Check(shaped, "a link that is not socket:[digits]");
        }
        return 0;
    }

    const std::size_t addressBytes = ipv6 ? 16 : 4;
    std::array<unsigned char, 16> local{};
    std::array<unsigned char, 16> remote{};
    for (std::size_t i = 0; i < addressBytes; ++i) {
        local[i] = in.Byte();
        remote[i] = in.Byte();
    }
    const std::uint64_t ports = in.Number();
    const auto localPort = static_cast<std::uint32_t>(ports & 0xFFFF);
    const auto remotePort = static_cast<std::uint32_t>((ports >> 16) & 0xFFFF);
    const unsigned state = tcp ? 1 + in.Byte() % 12 : 7;
    const std::uint64_t inode = in.Number();
    const std::string line = fmt::format(
        "  {:>4}: {}:{:04X} {}:{:04X} {:02X} 00000000:00000000 00:00000000 00000000  1000        "
        "0 {} 1 0000000000000000 100 0 0 10 0\n",
        in.Byte(), hexAddress(local.data(), addressBytes), localPort,
        hexAddress(remote.data(), addressBytes), remotePort, state, inode);

    const auto entry = trevlin::platform::ParseSocketLine(line, table);
    Check(entry.has_value(), "a well-formed row was refused");
    Check(entry->Inode == inode, "the inode changed");
    Check(entry->LocalIP == textAddress(local.data(), ipv6), "the local address changed");
    Check(entry->RemoteIP == textAddress(remote.data(), ipv6), "the remote address changed");
    Check(entry->LocalPort == localPort && entry->RemotePort == remotePort, "a port changed");
    Check(!tcp || entry->Status == trevlin::platform::TcpStateName(state), "the state changed");
    Check(trevlin::platform::SocketLineInode(line) == inode, "the quick inode reader disagrees");
    Check(trevlin::platform::ParseSocketLink(fmt::format("socket:[{}]", inode)) == inode,
          "a socket link changed");
    return 0;
}
