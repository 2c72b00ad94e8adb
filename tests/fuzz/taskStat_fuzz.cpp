// Fuzz target for a thread's stat line and schedstat file. Any text must parse or fail without a
// crash, and a stat line built the kernel's way must give back its name and times whatever the
// name holds (parentheses, spaces, line breaks): the fields are counted from the last ")".
//
// Input: the first byte picks the mode. 0 mod 3: the rest is a stat line as it is. 1 mod 3: the
// rest is a schedstat text. 2 mod 3: the next bytes give the times and the rest is the name of a
// well-formed stat line.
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
    const int mode = in.Byte() % 3;
    if (mode == 0) {
        const auto parsed = trevlin::platform::ParseThreadStat(in.Rest());
        if (parsed) {
            Check(parsed->Name.size() < in.Rest().size(), "a name as long as the line");
            Check(in.Rest().find("(" + parsed->Name + ")") != std::string_view::npos,
                  "a name not between the parentheses");
        }
        return 0;
    }
    if (mode == 1) {
        const auto parsed = trevlin::platform::ParseSchedstat(in.Rest());
        if (parsed && *parsed > 0) {
            Check(in.Rest().find_first_of("123456789") != std::string_view::npos,
                  "a time without a digit");
        }
        return 0;
    }
    const std::uint64_t utime = in.Number();
    const std::uint64_t stime = in.Number();
    const std::string name(in.Rest());
    const std::string line = fmt::format(
        "4243 ({}) S 1 4242 4242 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 27 0 12345 3094016000 "
        "25000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 -1 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
        name, utime, stime);
    const auto parsed = trevlin::platform::ParseThreadStat(line);
    Check(parsed.has_value(), "a well-formed line failed");
    Check(parsed->Name == name, "a well-formed line gave another name");
    Check(parsed->UserTicks == utime && parsed->SystemTicks == stime,
          "a well-formed line gave other times");
    const auto sched = trevlin::platform::ParseSchedstat(fmt::format("{} {} 7\n", utime, stime));
    Check(sched.has_value() && *sched == utime, "a well-formed schedstat gave another time");
    return 0;
}
