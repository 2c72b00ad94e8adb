// Socket table rows and descriptor links.
#include "platform/linux/procNet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace trevlin::platform {
namespace {

// Row layout: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...". The slot field
// ends with ':' and tells a row from the header line.
constexpr std::size_t localField = 1;
constexpr std::size_t remoteField = 2;
constexpr std::size_t stateField = 3;
constexpr std::size_t inodeField = 9;
constexpr std::size_t fieldsNeeded = inodeField + 1;

constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits the first fieldsNeeded fields without allocating; false when the line is shorter.
bool splitFields(std::string_view line, std::array<std::string_view, fieldsNeeded>& fields) {
    std::size_t i = 0;
    for (auto& field : fields) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (start == i) {
            return false;
        }
        field = line.substr(start, i - start);
    }
    return true;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

bool isRow(const std::array<std::string_view, fieldsNeeded>& fields) {
    const std::string_view slot = fields[0];
    return slot.size() >= 2 && slot.back() == ':' &&
           parseNumber<std::uint64_t>(slot.substr(0, slot.size() - 1), 10).has_value();
}

struct Endpoint {
    std::string ip;
    std::uint32_t port = 0;
};

// "0100007F:1F90" -> 127.0.0.1, 8080.
std::optional<Endpoint> parseEndpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto ip = ParseHexAddress(text.substr(0, colon));
    const auto port = parseNumber<std::uint32_t>(text.substr(colon + 1), 16);
    if (!ip || !port || *port > 0xFFFF) {
        return std::nullopt;
    }
    return Endpoint{std::move(*ip), *port};
}

}  // namespace

std::optional<std::string_view> TcpStateName(unsigned state) {
    // The kernel's numbering (include/net/tcp_states.h). NEW_SYN_RECV rows are request sockets
    // that no descriptor refers to; they read as the handshake state they stand for.
    static constexpr std::array<std::string_view, 13> names = {
        "",           "ESTABLISHED", "SYN_SENT",     "SYN_RECEIVED", "FIN_WAIT_1",
        "FIN_WAIT_2", "TIME_WAIT",   "CLOSED",       "CLOSE_WAIT",   "LAST_ACK",
        "LISTEN",     "CLOSING",     "SYN_RECEIVED",
    };
    if (state == 0 || state >= names.size()) {
        return std::nullopt;
    }
    return names[state];
}

std::optional<std::uint64_t> SocketLineInode(std::string_view line) {
    std::array<std::string_view, fieldsNeeded> fields;
    if (!splitFields(line, fields) || !isRow(fields)) {
        return std::nullopt;
    }
    return parseNumber<std::uint64_t>(fields[inodeField], 10);
}

std::optional<SocketEntry> ParseSocketLine(std::string_view line, SocketTable table) {
    std::array<std::string_view, fieldsNeeded> fields;
    if (!splitFields(line, fields) || !isRow(fields)) {
        return std::nullopt;
    }
    const auto inode = parseNumber<std::uint64_t>(fields[inodeField], 10);
    const auto state = parseNumber<unsigned>(fields[stateField], 16);
    auto local = parseEndpoint(fields[localField]);
    auto remote = parseEndpoint(fields[remoteField]);
    if (!inode || !state || !local || !remote) {
        return std::nullopt;
    }
    const bool ipv6 = table == SocketTable::Tcp6 || table == SocketTable::Udp6;
    const bool tcp = table == SocketTable::Tcp || table == SocketTable::Tcp6;
    // The address width must match the table: a 32-digit address in the IPv4 table is garbage.
    const std::size_t addressDigits = ipv6 ? 32 : 8;
    if (fields[localField].find(':') != addressDigits ||
        fields[remoteField].find(':') != addressDigits) {
        return std::nullopt;
    }

    SocketEntry entry;
    entry.Inode = *inode;
    entry.Family = ipv6 ? 10 : 2;
    entry.Type = tcp ? 1 : 2;
    if (tcp) {
        const auto name = TcpStateName(*state);
        if (!name) {
            return std::nullopt;
        }
        entry.Status = *name;
    }
    entry.LocalIP = std::move(local->ip);
    entry.LocalPort = local->port;
    entry.RemoteIP = std::move(remote->ip);
    entry.RemotePort = remote->port;
    return entry;
}

std::optional<std::string> ParseHexAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) {
        return std::nullopt;
    }
    // The kernel prints each 32-bit word of the address in host byte order, so the word's bytes
    // in memory are the address bytes in network order, whatever the machine's endianness.
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const std::string_view digits = hex.substr(word * 8, 8);
        const auto value = parseNumber<std::uint32_t>(digits, 16);
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    const int family = hex.size() == 8 ? AF_INET : AF_INET6;
    if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::uint64_t> ParseSocketLink(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix ||
        link.back() != ']') {
        return std::nullopt;
    }
    return parseNumber<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1),
                                      10);
}

}  // namespace trevlin::platform
