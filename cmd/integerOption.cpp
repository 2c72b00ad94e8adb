// Integer option values: sign, base prefix, digit separators, range.
#include "cmd/integerOption.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/text.hpp"

namespace trevlin::cmd {
namespace {

// The value 99 for a character that is no digit lies above every base used here, so the caller's
// single test against the base rejects foreign characters and digits too large for the base alike,
// such as '8' in octal or 'g' in hexadecimal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 99;
}

}  // namespace

util::Result<std::int64_t> ParseIntegerOption(std::string_view text, std::int64_t min,
                                              std::int64_t max) {
    // Both messages quote the whole text, sign and prefix included, which is why parsing consumes
    // a separate view.
    const auto invalid = [&] {
        return util::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
    };
    const auto outOfRange = [&] {
        return util::Fail(fmt::format("parsing \"{}\": value out of range", text));
    };

    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return invalid();
    }

    int base = 10;
    // A base prefix counts as a digit, so one underscore may follow it ("0x_ff").
    bool afterDigit = false;
    // The sign is gone by now, so "-0x1F" is read as a prefix too.
    if (rest.size() >= 2 && rest[0] == '0' &&
        (util::AsciiLower(rest[1]) == 'x' || util::AsciiLower(rest[1]) == 'o' ||
         util::AsciiLower(rest[1]) == 'b')) {
        base = util::AsciiLower(rest[1]) == 'x' ? 16 : (util::AsciiLower(rest[1]) == 'o' ? 8 : 2);
        rest.remove_prefix(2);
        afterDigit = true;
    } else if (rest.size() >= 2 && rest[0] == '0') {
        // "017" becomes the octal digits "17", value 15, and "08" fails. A lone "0" is too short
        // for this branch and stays decimal.
        base = 8;
        rest.remove_prefix(1);
        afterDigit = true;
    }

    // The magnitude of the most negative value is one more than the largest positive value.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    bool anyDigit = base == 8 && afterDigit;  // "0" followed by separators and octal digits
    bool overflow = false;
    for (const char c : rest) {
        if (c == '_') {
            if (!afterDigit) {
                return invalid();
            }
            afterDigit = false;
            continue;
        }
        const int digit = digitValue(c);
        if (digit >= base) {
            return invalid();
        }
        afterDigit = true;
        anyDigit = true;
        const auto d = static_cast<std::uint64_t>(digit);
        const auto b = static_cast<std::uint64_t>(base);
        // Tests before multiplying, so the product cannot wrap. In base 10, 922337203685477580
        // followed by 8 gives exactly the limit, while 9 overflows. The scan goes on after an
        // overflow, so a later bad character is still reported as a syntax error.
        if (magnitude > (limit - d) / b) {
            overflow = true;
        } else {
            magnitude = magnitude * b + d;
        }
    }
    // "1_" ends without a digit after its separator, and "0x" has no digit at all.
    if (!afterDigit || !anyDigit) {
        return invalid();
    }
    if (overflow || (!negative && magnitude == limit)) {
        return outOfRange();
    }
    std::int64_t value = 0;
    if (negative) {
        // The magnitude 2^63 has no positive counterpart in int64, so negating it would overflow;
        // the minimum is returned directly.
        value = magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
    } else {
        value = static_cast<std::int64_t>(magnitude);
    }
    if (value < min || value > max) {
        return outOfRange();
    }
    return value;
}

}  // namespace trevlin::cmd
