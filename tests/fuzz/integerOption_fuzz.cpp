// Fuzz target for integer option values. Any text must give a value inside the asked range or one
// of the two documented reasons; every 64-bit value written in any accepted notation (sign, base
// prefix in either case, a leading zero for octal, single underscores) must read back as itself;
// a plain decimal text must read as the standard library reads it.
//
// Input: the first byte picks the mode. Odd: sixteen bytes give the range, the rest is the text.
// Even: the next bytes give a value, its notation and where underscores go.
//
// fuzz-sources: cmd/integerOption.cpp util/result.cpp
#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cmd/integerOption.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::cmd::ParseIntegerOption;
using trevlin::fuzz::Check;

namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

bool isPlainDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
    }
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));

    if (in.Byte() % 2 == 1) {
        auto min = static_cast<std::int64_t>(in.Number());
        auto max = static_cast<std::int64_t>(in.Number());
        if (min > max) {
            std::swap(min, max);
        }
        const std::string_view text = in.Rest();
        const auto value = ParseIntegerOption(text, min, max);
        if (value) {
            Check(*value >= min && *value <= max, "a value outside the range");
        } else {
            const std::string head = fmt::format("parsing \"{}\": ", text);
            const std::string& message = value.error().Message;
            Check(message == head + "invalid syntax" || message == head + "value out of range",
                  "an undocumented reason");
        }
        if (isPlainDecimal(text)) {
            std::int64_t expected = 0;
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), expected);
            const auto full = ParseIntegerOption(text, lowest, highest);
            Check(ec == std::errc() ? full == expected : !full.has_value(),
                  "a decimal text read differently from the standard library");
        }
        return 0;
    }

    const auto value = static_cast<std::int64_t>(in.Number());
    const std::uint8_t notation = in.Byte();
    const std::uint64_t separators = in.Number();
    const bool negative = value < 0;
    // The magnitude of the lowest value does not fit a signed number.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits;
    std::string prefix;
    switch (notation % 6) {
        case 0:
            digits = fmt::format("{}", magnitude);
            break;
        case 1:
            digits = fmt::format("{:x}", magnitude);
            prefix = "0x";
            break;
        case 2:
            digits = fmt::format("{:X}", magnitude);
            prefix = "0X";
            break;
        case 3:
            digits = fmt::format("{:o}", magnitude);
            prefix = (notation & 8) ? "0O" : "0o";
            break;
        case 4:
            digits = fmt::format("{:b}", magnitude);
            prefix = (notation & 8) ? "0B" : "0b";
            break;
        default:
            digits = fmt::format("{:o}", magnitude);
            prefix = "0";
            break;
    }
    // Single underscores between digits, and after a base prefix.
    std::string body;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (((separators >> (i % 64)) & 1U) != 0 && (i > 0 || !prefix.empty())) {
            body += '_';
        }
        body += digits[i];
    }
    const char* sign = negative ? "-" : ((notation & 16) ? "+" : "");
    const std::string text = sign + prefix + body;
    const auto parsed = ParseIntegerOption(text, lowest, highest);
    Check(parsed.has_value(), "a well-formed value was refused");
    Check(*parsed == value, "a well-formed value read back as another");
    Check(!ParseIntegerOption(text, lowest, value == lowest ? lowest : value - 1).has_value() ||
              value == lowest,
          "a value above the range was accepted");
    return 0;
}
