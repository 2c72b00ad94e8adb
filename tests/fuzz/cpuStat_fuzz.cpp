// Fuzz target for the cpu controller's files: cpu.stat and the quota files of both versions. Any
// text must parse or fail without a crash; counts read back from a well-formed cpu.stat must be
// the ones written, and a quota refused must not print its control characters.
//
// Input: the first byte picks the mode. Odd: the rest is cpu.stat text, then a v1 and a v2 quota
// text. Even: the next bytes give the counts of a well-formed cpu.stat whose lines the rest of the
// input is put between.
//
// fuzz-sources: platform/linux/cgroupCpuParse.cpp util/text.cpp util/result.cpp
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/cgroupCpu.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    if (in.Byte() % 2 == 1) {
        const std::string_view text = in.Rest();
        (void)trevlin::platform::ParseCpuStat(text);
        for (const int version : {1, 2}) {
            const auto quota = trevlin::platform::ParseCpuQuota(text, version);
            if (!quota) {
                for (const char c : quota.error().Message) {
                    Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                          "a control character in a refusal");
                }
            }
        }
        return 0;
    }
    const std::uint64_t periods = in.Number();
    const std::uint64_t throttled = in.Number();
    const std::uint64_t micros = in.Number() >> 20;
    std::string noise(in.Rest());
    // Noise stays on lines of its own, so it cannot join a count's line.
    for (char& c : noise) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            c = '_';
        }
    }
    const std::string text = fmt::format(
        "{0}\nusage_usec 1\n{0}\nnr_periods {1}\nnr_throttled {2}\nthrottled_usec {3}\n{0}\n",
        noise.starts_with("nr_") || noise.starts_with("throttled") ? "x" + noise : noise, periods,
        throttled, micros);
    const auto parsed = trevlin::platform::ParseCpuStat(text);
    Check(parsed.Periods == periods, "nr_periods read back wrong");
    Check(parsed.Throttled == throttled, "nr_throttled read back wrong");
    Check(parsed.ThrottledNanos == micros * 1000, "throttled_usec read back wrong");
    return 0;
}
