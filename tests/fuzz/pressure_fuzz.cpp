// Fuzz target for pressure files. Any text must parse or fail without a crash; what parses has
// averages between 0 and 100; a file the kernel writes reads back its own figures.
//
// Input: the first byte picks the mode. Odd: the rest is a pressure file. Even: the next bytes
// give the figures of a well-formed file.
//
// fuzz-sources: platform/linux/kernelParse.cpp util/text.cpp util/result.cpp
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/kernelParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    if (in.Byte() % 2 == 1) {
        const auto parsed = trevlin::platform::ParsePressure(in.Rest());
        if (parsed) {
            for (const double avg : {parsed->Some.Avg10, parsed->Some.Avg60, parsed->Some.Avg300}) {
                Check(avg >= 0 && avg <= 100, "an average outside 0 to 100");
            }
        }
        return 0;
    }
    // The kernel prints "%lu.%02lu" of a share up to 100.00.
    const unsigned hundredths = static_cast<unsigned>(in.Number() % 10001);
    const std::uint64_t total = in.Number();
    const std::string text = fmt::format(
        "some avg10={}.{:02} avg60=0.00 avg300=0.00 total={}\n"
        "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
        hundredths / 100, hundredths % 100, total);
    const auto parsed = trevlin::platform::ParsePressure(text);
    Check(parsed.has_value(), "a well-formed file failed");
    Check(static_cast<unsigned>(parsed->Some.Avg10 * 100 + 0.5) == hundredths,
          "avg10 read back otherwise");
    Check(parsed->Some.TotalMicros == total, "total read back otherwise");
    Check(parsed->Full.has_value(), "the full line was lost");
    return 0;
}
