// Fuzz target for the text of a pid file, which whoever runs the service writes. A pid is taken
// exactly when the text is decimal digits between blanks and line breaks naming 1 to the largest
// 32-bit number, and it is that number; every refusal says why without a raw control character.
//
// Input: the file's content.
//
// fuzz-sources: processlocator/selector.cpp platform/processFacts.cpp util/text.cpp util/result.cpp
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "processlocator/selector.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pid = trevlin::processlocator::ParsePidText(text);

    std::string_view digits = text;
    while (!digits.empty() && blank(digits.front())) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && blank(digits.back())) {
        digits.remove_suffix(1);
    }
    bool allDigits = !digits.empty();
    std::uint64_t value = 0;
    for (const char c : digits) {
        allDigits = allDigits && c >= '0' && c <= '9';
        if (allDigits && value <= std::numeric_limits<std::int32_t>::max()) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    const bool wanted =
        allDigits && value >= 1 && value <= std::numeric_limits<std::int32_t>::max();
    Check(pid.has_value() == wanted, "taken or refused against the rule");
    if (pid) {
        Check(static_cast<std::uint64_t>(*pid) == value, "another number than written");
    } else {
        for (const char c : pid.error().Message) {
            const auto byte = static_cast<unsigned char>(c);
            Check(byte >= 0x20 && byte != 0x7f, "a raw control character in the refusal");
        }
    }
    return 0;
}
