// Fuzz target for /proc/<pid>/stat lines. Any text must parse or fail without a crash, and a line
// built the kernel's way must read back its own fields whatever the command name holds
// (parentheses, spaces, line breaks): the fields are counted from the last ")".
//
// Input: the first byte picks the mode. Odd: the rest is a stat line as it is. Even: the next
// bytes give the field values and the rest is the command name of a well-formed line.
//
// fuzz-sources: platform/linux/procParse.cpp util/text.cpp util/result.cpp
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/procParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    if (in.Byte() % 2 == 1) {
        const auto parsed = trevlin::platform::ParseStat(in.Rest());
        if (parsed) {
            Check(in.Rest().find(')') != std::string_view::npos, "parsed without a ')'");
            Check(parsed->State != ' ' && parsed->State != '\t', "state is a blank");
        }
        return 0;
    }

    trevlin::platform::StatFields want;
    const char states[] = "RSDZTtXxKWPI";
    want.State = states[in.Byte() % (sizeof states - 1)];
    want.UserTicks = in.Number();
    want.SystemTicks = in.Number();
    want.Threads = static_cast<std::int64_t>(in.Number());
    want.VirtualBytes = in.Number();
    want.ResidentPages = static_cast<std::int64_t>(in.Number());
    want.StartTicks = in.Number();
    const std::string_view name = in.Rest();
    // Fields 1-2, then 3 (state) to 52 as a 6.x kernel writes them.
    const std::string line = fmt::format(
        "4242 ({}) {} 1 4242 4242 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 {} 0 {} {} {} "
        "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
        name, want.State, want.UserTicks, want.SystemTicks, want.Threads, want.StartTicks,
        want.VirtualBytes, want.ResidentPages);
    const auto parsed = trevlin::platform::ParseStat(line);
    Check(parsed.has_value(), "a well-formed line failed");
    Check(*parsed == want, "a well-formed line read back other fields");
    return 0;
}
