// Reading and writing sizes with binary suffixes.
#include "util/byteSize.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "util/text.hpp"

namespace trevlin::util {
namespace {

// Both directions rest on the same binary units. Parsing strips at most one suffix, insists that
// only digits remain, and multiplies; formatting goes the other way and takes the first unit that
// divides evenly.
constexpr std::uint64_t kibi = 1024;
// Sizes are held unsigned but capped at the signed maximum, so an accepted size also fits
// std::int64_t.
constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
    const auto refused = [text] {
        return Fail(fmt::format("size {} is not a whole number of bytes, K, M or G", Quote(text)));
    };
    std::string_view digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k':
                unit = kibi;
                break;
            case 'M':
            case 'm':
                unit = kibi * kibi;
                break;
            case 'G':
            case 'g':
                unit = kibi * kibi * kibi;
                break;
            default:
                break;
        }
        if (unit != 1) {
            digits.remove_suffix(1);
        }
    }
    // from_chars alone would take a leading "-" and stop at the first other character.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return refused();
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Dividing the limit rather than multiplying the count keeps the test itself from overflowing:
    // with G, largest / unit is 8589934591, so 8589934591G passes and 8589934592G is refused.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && count > largest / unit)) {
        return Fail(fmt::format("size {} is too large", Quote(text)));
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return refused();
    }
    return count * unit;
}

std::string FormatByteSize(std::uint64_t bytes) {
    // Largest unit first, as the first exact divisor wins: 1048576 becomes 1M, not 1024K.
    constexpr struct {
        std::uint64_t unit;
        char suffix;
    } units[] = {{kibi * kibi * kibi, 'G'}, {kibi * kibi, 'M'}, {kibi, 'K'}};
    // Zero divides by every unit and would come out as 0G, so it skips the loop.
    if (bytes != 0) {
        for (const auto& u : units) {
            if (bytes % u.unit == 0) {
                return fmt::format("{}{}", bytes / u.unit, u.suffix);
            }
        }
    }
    return std::to_string(bytes);
}

}  // namespace trevlin::util
