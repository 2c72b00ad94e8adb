// Fuzz target for counting and lower-casing UTF-8 text, which reads file names and messages as
// they come. Lower-casing keeps every invalid byte and turns each character into exactly one
// character, so the count never changes; the lengths of all characters add up to the text's.
//
// Input: any bytes.
//
// fuzz-sources: util/utf8.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/utf8.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t count = trevlin::util::CharacterCount(text);
    Check(count <= text.size(), "more characters than bytes");

    std::size_t walked = 0;
    std::size_t steps = 0;
    while (walked < text.size()) {
        const std::size_t length = trevlin::util::CharacterLength(text, walked);
        Check(length >= 1 && length <= 4, "a character length outside 1 to 4");
        walked += length;
        ++steps;
    }
    Check(walked == text.size() && steps == count, "character lengths do not add up to the text");

    const std::string lower = trevlin::util::ToLower(text);
    Check(trevlin::util::CharacterCount(lower) == count, "lower-casing changed the count");
    Check(trevlin::util::ToLower(lower) == lower, "lower-casing twice changed the text");
    return 0;
}
