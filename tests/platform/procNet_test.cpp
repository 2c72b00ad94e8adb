// Socket table rows and descriptor links, on lines captured from a real kernel and broken ones.
#include "platform/linux/procNet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevlin::platform {
namespace {

// Feeds single rows and link texts to the parsers for the kernel's socket tables and compares the
// results with known values. lineCases pairs a row and its table with the entry it must decode to,
// or with nullopt where it must be refused. The first test runs these rows through ParseSocketLine
// and, where an entry is expected, checks that SocketLineInode finds the same inode. The other
// tests cover the numbering of TCP states and the text of descriptor links, including values just
// outside what is accepted. No test opens a file or a socket.
struct LineCase {
    std::string name;
    // Decides the address family, the protocol and the address width: 8 hex digits in the IPv4
    // tables, 32 in the IPv6 ones. A row that is fine in one table is therefore refused in the
    // other.
    SocketTable table;
    std::string line;
    // An entry lists the inode, the family (2 for IPv4, 10 for IPv6), 1 for TCP or 2 for UDP, the
    // state, then the local and remote address with their ports.
    std::optional<SocketEntry> want;
};

std::vector<LineCase> lineCases() {
    // The refused rows each break one rule. State 0D is 13, one past the last known state; port
    // 19F51 does not fit 16 bits; an inode of twenty nines exceeds 18446744073709551615. The
    // signed word -100007F is still eight characters long, so a check of the width alone would let
    // it through. The time-wait row shows that inode 0 is a valid result and not a refusal.
    return {
        {"ipv4 listen", SocketTable::Tcp,
         "   0: 0100007F:9F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
         "0 19585 1 00000000cd707ef8 100 0 0 10 0                     ",
         SocketEntry{19585, 2, 1, "LISTEN", "127.0.0.1", 40785, "0.0.0.0", 0}},
        {"ipv4 established", SocketTable::Tcp,
         "   3: 0100007F:B858 0100007F:9F51 01 00000000:00000000 00:00000000 00000000     0        "
         "0 19586 2 00000000f8f5fcbe 20 0 0 10 -1",
         SocketEntry{19586, 2, 1, "ESTABLISHED", "127.0.0.1", 47192, "127.0.0.1", 40785}},
        {"ipv6 any listen", SocketTable::Tcp6,
         "   0: 00000000000000000000000000000000:8577 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 19584 1 000000000ee42a82 100 0 0 "
         "10 0",
         SocketEntry{19584, 10, 1, "LISTEN", "::", 34167, "::", 0}},
        {"ipv6 loopback", SocketTable::Tcp6,
         "   1: 00000000000000000000000001000000:888F 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 19583 1 00000000e077b5e3 100 0 0 "
         "10 0",
         SocketEntry{19583, 10, 1, "LISTEN", "::1", 34959, "::", 0}},
        {"ipv4-mapped time-wait", SocketTable::Tcp6,
         "   2: 0000000000000000FFFF00000100007F:863B 0000000000000000FFFF00000100007F:CC88 06 "
         "00000000:00000000 03:00000A07 00000000     0        0 0 3 000000000f9f203b",
         SocketEntry{0, 10, 1, "TIME_WAIT", "::ffff:127.0.0.1", 34363, "::ffff:127.0.0.1", 52360}},
        {"udp6 has no status", SocketTable::Udp6,
         "11989: 00000000000000000000000000000000:E8AE 00000000000000000000000000000000:0000 07 "
         "00000000:00000000 00:00000000 00000000     0        0 19588 2 000000003aeb66c9 0",
         SocketEntry{19588, 10, 2, "", "::", 59566, "::", 0}},
        {"connected udp", SocketTable::Udp,
         " 2808: 020200C0:C4D1 0302010A:0035 01 00000000:00000000 00:00000000 00000000     0       "
         " "
         "0 19589 2 000000004074e0c5 0         ",
         SocketEntry{19589, 2, 2, "", "192.0.2.2", 50385, "10.1.2.3", 53}},
        {"close-wait, lower-case hex", SocketTable::Tcp,
         "  7: 0100007f:1f90 0100007f:c350 08 00000000:00000001 00:00000000 00000000  1000 0 77 1",
         SocketEntry{77, 2, 1, "CLOSE_WAIT", "127.0.0.1", 8080, "127.0.0.1", 50000}},
        {"header", SocketTable::Tcp,
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         std::nullopt},
        {"empty", SocketTable::Tcp, "", std::nullopt},
        {"cut short", SocketTable::Tcp, "   0: 0100007F:9F51 00000000:0000 0A 00000000:00000000",
         std::nullopt},
        {"unknown tcp state", SocketTable::Tcp,
         "   0: 0100007F:9F51 00000000:0000 0D 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"state zero", SocketTable::Tcp,
         "   0: 0100007F:9F51 00000000:0000 00 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"ipv6 address in ipv4 table", SocketTable::Tcp,
         "   1: 00000000000000000000000001000000:888F 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000     0        0 19583 1",
         std::nullopt},
        {"ipv4 address in ipv6 table", SocketTable::Udp6,
         "   0: 0100007F:9F51 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"non-hex address", SocketTable::Tcp,
         "   0: 0100007G:9F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"signed address word", SocketTable::Tcp,
         "   0: -100007F:9F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"port beyond 16 bits", SocketTable::Tcp,
         "   0: 0100007F:19F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"missing port", SocketTable::Tcp,
         "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1",
         std::nullopt},
        {"inode not a number", SocketTable::Tcp,
         "   0: 0100007F:9F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 x5 1",
         std::nullopt},
        {"inode beyond 64 bits", SocketTable::Tcp,
         "   0: 0100007F:9F51 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 "
         "99999999999999999999 1",
         std::nullopt},
    };
}

TEST(ProcNet, ParsesSocketTableLines) {
    for (const auto& c : lineCases()) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so this one comparison covers decoded and refused rows alike.
        EXPECT_EQ(ParseSocketLine(c.line, c.table), c.want);
        // The cheap inode pass agrees on every row that decodes; it only looks at the row shape
        // and the inode, so it may accept rows the full decode rejects, never the reverse.
        if (c.want) {
            EXPECT_EQ(SocketLineInode(c.line), c.want->Inode);
        }
    }
    // The loop skips the inode check for refused rows, the header among them, so the header is
    // checked here: its words hold no number that could pass for an inode.
    EXPECT_EQ(SocketLineInode("  sl  local_address rem_address   st tx_queue rx_queue tr "
                              "tm->when retrnsmt   uid  timeout inode"),
              std::nullopt);
}

TEST(ProcNet, NamesEveryKernelTcpState) {
    // The kernel counts states from 1, so state n stands at index n - 1: LISTEN, printed as 0A in
    // a row, is state 10 at index 9. States 3 and 12 share the name SYN_RECEIVED, so a name does
    // not always lead back to one number.
    const std::vector<std::string> want = {
        "ESTABLISHED", "SYN_SENT",   "SYN_RECEIVED", "FIN_WAIT_1", "FIN_WAIT_2", "TIME_WAIT",
        "CLOSED",      "CLOSE_WAIT", "LAST_ACK",     "LISTEN",     "CLOSING",    "SYN_RECEIVED",
    };
    for (unsigned state = 1; state <= want.size(); ++state) {
        EXPECT_EQ(TcpStateName(state), want[state - 1]) << state;
    }
    // 0 and 13 lie just outside the range at either end and must give no name, rather than an
    // empty one or a neighbour's.
    EXPECT_EQ(TcpStateName(0), std::nullopt);
    EXPECT_EQ(TcpStateName(13), std::nullopt);
}

TEST(ProcNet, ParsesSocketLinks) {
    // The whole text has to match: the prefix at the very start, digits only, and the closing
    // bracket. That is why a file path ending in socket:[5] gives nothing, and why a pipe with the
    // same number as a socket is not taken for one. Zero is a number like the others here, while
    // empty brackets give none.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"socket:[19585]", 19585},         {"socket:[0]", 0},
        {"socket:[]", std::nullopt},       {"socket:[12", std::nullopt},
        {"socket:[1x]", std::nullopt},     {"socket:[-1]", std::nullopt},
        {"pipe:[19585]", std::nullopt},    {"anon_inode:[eventpoll]", std::nullopt},
        {"/tmp/socket:[5]", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [link, want] : cases) {
        EXPECT_EQ(ParseSocketLink(link), want) << link;
    }
}

}  // namespace
}  // namespace trevlin::platform
