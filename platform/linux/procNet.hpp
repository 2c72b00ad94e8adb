// Pure parsers for the kernel's socket tables (/proc/<pid>/net/{tcp,tcp6,udp,udp6}) and for the
// "socket:[N]" links of a descriptor directory. No file access here; procConnections reads the
// files and hands their text in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevlin::platform {

/// The four socket tables of a network namespace.
enum class SocketTable { Tcp, Tcp6, Udp, Udp6 };

/// One row of a socket table in the engine's words.
struct SocketEntry {
    std::uint64_t Inode = 0;
    std::uint32_t Family = 0;  ///< 2 (IPv4) or 10 (IPv6)
    std::uint32_t Type = 0;    ///< 1 (stream, TCP) or 2 (datagram, UDP)
    std::string Status;        ///< the TCP state text; empty for UDP
    std::string LocalIP;
    std::uint32_t LocalPort = 0;
    std::string RemoteIP;
    std::uint32_t RemotePort = 0;

    bool operator==(const SocketEntry&) const = default;
};

/// Returns the status text of a kernel TCP state number ("ESTABLISHED", "SYN_RECEIVED",
/// "FIN_WAIT_1", "CLOSED", ...), or nullopt for a number the kernel does not define.
[[nodiscard]] std::optional<std::string_view> TcpStateName(unsigned state);

/// Returns the socket inode of one row of a socket table (the tenth field), or nullopt for the
/// header line or any line that does not have the expected shape. Cheap: it parses nothing else,
/// so a reader can skip rows of other processes before decoding addresses.
[[nodiscard]] std::optional<std::uint64_t> SocketLineInode(std::string_view line);

/// Returns the whole row decoded, or nullopt for the header line, a line with missing or
/// malformed fields, or a TCP row in a state the kernel does not define.
[[nodiscard]] std::optional<SocketEntry> ParseSocketLine(std::string_view line, SocketTable table);

/// Returns the text form of an address as the kernel prints it in a socket table: 8 hex digits
/// for IPv4 (dotted quad), 32 for IPv6 (as inet_ntop writes it, "::1", "::ffff:127.0.0.1").
/// Nullopt for any other length or a non-hex digit.
[[nodiscard]] std::optional<std::string> ParseHexAddress(std::string_view hex);

/// Returns N of a descriptor link "socket:[N]", or nullopt for any other link target.
[[nodiscard]] std::optional<std::uint64_t> ParseSocketLink(std::string_view link);

}  // namespace trevlin::platform
