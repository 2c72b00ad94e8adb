// Fuzz target for size option values. Any text must give a size no larger than 2^63 - 1 bytes
// or one of the two documented reasons, and an accepted text must be digits with at most one
// suffix; every size written by FormatByteSize must read back as itself.
//
// Input: the first byte picks the mode. Odd: the rest is the text. Even: eight bytes give a size.
//
// fuzz-sources: util/byteSize.cpp util/text.cpp util/utf8.cpp util/result.cpp
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/byteSize.hpp"
#include "util/text.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();

    if (in.Byte() % 2 == 1) {
        const std::string_view text = in.Rest();
        const auto parsed = trevlin::util::ParseByteSize(text);
        if (parsed) {
            Check(*parsed <= largest, "a size past the largest was accepted");
            std::string_view digits = text;
            if (!digits.empty() &&
                std::string_view("KkMmGg").find(digits.back()) != std::string_view::npos) {
                digits.remove_suffix(1);
            }
            Check(
                !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos,
                "a text that is not digits and a suffix was accepted");
        } else {
            const std::string quoted = trevlin::util::Quote(text);
            const std::string& message = parsed.error().Message;
            Check(message == fmt::format("size {} is not a whole number of bytes, K, M or G",
                                         quoted) ||
                      message == fmt::format("size {} is too large", quoted),
                  "an undocumented reason");
        }
        return 0;
    }
    const std::uint64_t bytes = in.Number() % (largest + 1);
    const auto back = trevlin::util::ParseByteSize(trevlin::util::FormatByteSize(bytes));
    Check(back.has_value() && *back == bytes, "a written size read back as another");
    return 0;
}
