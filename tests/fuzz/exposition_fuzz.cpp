// Fuzz target for the escaping of label values and help texts in the metrics file, which carry
// trigger expressions (a script's command line) as written. A reader undoes the escapes; what it
// reads must be UTF-8 without a raw line break or an unescaped quote, and undoing the escapes
// must give back the text with only its invalid bytes replaced.
//
// Input: any bytes.
//
// fuzz-sources: util/exposition.cpp util/utf8.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/exposition.hpp"
#include "util/utf8.hpp"

using trevlin::fuzz::Check;

namespace {

/// Undoes the escapes as a reader of the format does; false on an escape the format lacks.
bool unescape(std::string_view text, bool quoted, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        Check(c != '\n', "a raw line break");
        Check(!(quoted && c == '"'), "an unescaped double quote");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        const char next = text[i];
        if (next == '\\') {
            out += '\\';
        } else if (next == 'n') {
            out += '\n';
        } else if (next == '"' && quoted) {
            out += '"';
        } else {
            return false;
        }
    }
    return true;
}

/// Returns text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = trevlin::util::CharacterLength(text, at);
        if (length == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

/// Whether every character of text is valid UTF-8.
bool isValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = trevlin::util::CharacterLength(text, at);
        if (length == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string expected = validUtf8(text);
    for (const bool quoted : {true, false}) {
        const std::string escaped =
            quoted ? trevlin::util::EscapeLabelValue(text) : trevlin::util::EscapeHelp(text);
        Check(isValidUtf8(escaped), "escaped text that is not UTF-8");
        std::string read;
        Check(unescape(escaped, quoted, read), "an escape the format does not know");
        Check(read == expected, "the escapes do not read back as the text");
    }
    return 0;
}
