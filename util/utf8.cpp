/*
 * Walks UTF-8 text one character at a time. A single decoder judges the bytes, and counting,
 * column offsets and lower-casing all advance by the length it reports, so they agree on where
 * characters begin. Lower-casing also maps each valid character through the system's locale tables
 * and encodes the result again.
 */
#include "util/utf8.hpp"

#include <locale>
#include <optional>
#include <stdexcept>

#include "util/text.hpp"

namespace trevlin::util {
namespace {

// The defaults are the answer for a byte that starts no valid encoding: length 1 makes every walk
// move on past it, where 0 would loop forever.
struct Decoded {
    char32_t Character = 0;
    std::size_t Length = 1;
    bool Valid = false;
};

/// Decodes the character that starts at text[at].
Decoded decode(std::string_view text, std::size_t at) {
    // There is no bounds check here, so at must be below text.size(). The cast keeps bytes from
    // 0x80 up from turning negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1FU;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0FU;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07U;
        least = 0x10000;
    } else {
        return {};
    }
    // Has to come before the loop, which reads the continuation bytes unchecked.
    if (at + length > text.size()) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0U) != 0x80U) {
            return {};
        }
        // Each continuation byte adds six bits: for C3 89, 3 shifted left by six plus 9 gives
        // U+00C9.
        value = (value << 6U) | (byte(i) & 0x3FU);
    }
    // The bytes E0 80 80 pass the loop but give 0, below the least value for three bytes; F4 90 80
    // 80 gives 0x110000, past the last character.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {};
    }
    return {value, length, true};
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0U | (c >> 6U));
        out += static_cast<char>(0x80U | (c & 0x3FU));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0U | (c >> 12U));
        out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (c & 0x3FU));
    } else {
        out += static_cast<char>(0xF0U | (c >> 18U));
        out += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
        out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (c & 0x3FU));
    }
}

/// The character tables of the C.UTF-8 locale, when the system has them.
const std::ctype<wchar_t>* unicodeTables() {
    // Set up at the first call, failure included, and kept, so the facet pointer handed out stays
    // valid.
    static const std::optional<std::locale> locale = []() -> std::optional<std::locale> {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }();
    return locale ? &std::use_facet<std::ctype<wchar_t>>(*locale) : nullptr;
}

}  // namespace

std::size_t CharacterLength(std::string_view text, std::size_t at) {
    return decode(text, at).Length;
}

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode(text, at).Length) {
        ++count;
    }
    return count;
}

std::size_t Columns(std::string_view text) { return CharacterCount(text); }

// The offset falls between characters, never inside one: two columns of "aéb" end at byte 3.
std::size_t OffsetOfColumn(std::string_view text, std::size_t columns) {
    std::size_t at = 0;
    for (std::size_t seen = 0; seen < columns && at < text.size(); ++seen) {
        at += decode(text, at).Length;
    }
    return at;
}

std::string ToLower(std::string_view text) {
    const std::ctype<wchar_t>* tables = unicodeTables();
    std::string out;
    // Only an estimate, as a lower-case form can take more bytes: U+023A has two, its lower case
    // U+2C65 three.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode(text, at);
        if (!d.Valid) {
            out += text[at];
        } else if (d.Character < 0x80) {
            out += AsciiLower(text[at]);
        } else if (tables == nullptr) {
            out.append(text.substr(at, d.Length));
        } else {
            const auto lower = tables->tolower(static_cast<wchar_t>(d.Character));
            encode(static_cast<char32_t>(lower), out);
        }
        // Advances by the length read, not the length written, since the two can differ.
        at += d.Length;
    }
    return out;
}

}  // namespace trevlin::util
