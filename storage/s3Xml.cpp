// A bounded finder of element texts in an S3 answer. It scans once over at most MaxAnswerBytes
// and decodes only what S3 puts in the fields read here.
#include "storage/s3Xml.hpp"

#include <charconv>
#include <cstdint>

namespace trevlin::storage {
namespace {

/// Appends the UTF-8 encoding of a code point; false for one that XML does not allow.
bool appendUtf8(std::string& out, std::uint32_t cp) {
    // Surrogates have no UTF-8 form of their own, and nothing lies above 0x10FFFF. Zero is refused
    // so that no NUL byte gets into the text. Nothing has been appended when this returns false.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return false;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC gives 0xE2 (top bits 2), 0x82 (middle bits 2)
        // and 0xAC (low bits 0x2C).
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
}

/// Decodes the entities of text; absent for one that is unknown or malformed, or for markup.
std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    while (!text.empty() && out.size() < MaxElementText) {
        const char c = text.front();
        if (c == '<') {
            return std::nullopt;
        }
        if (c != '&') {
            out += c;
            text.remove_prefix(1);
            continue;
        }
        // The position counts from the ampersand at index 0, so "&lt;" gives 3 and the entity is
        // the two characters between. The bound also refuses a bare ampersand whose next semicolon
        // is far away.
        const auto end = text.find(';');
        // The longest reference S3 could mean is "&#x10FFFF;".
        if (end == std::string_view::npos || end > 10) {
            return std::nullopt;
        }
        const std::string_view entity = text.substr(1, end - 1);
        // Only the view moves on, so entity still points at valid bytes. Decoded output is never
        // scanned again: "&amp;lt;" yields the text "&lt;", not "<".
        text.remove_prefix(end + 1);
        static constexpr std::pair<std::string_view, char> named[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        bool known = false;
        for (const auto& [word, ch] : named) {
            if (entity == word) {
                out += ch;
                known = true;
            }
        }
        if (known) {
            continue;
        }
        // The size test comes first because entity[1] is read just below; "&;" and "&#;" both end
        // here.
        if (entity.size() < 2 || entity[0] != '#') {
            return std::nullopt;
        }
        const bool hex = entity[1] == 'x';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        const auto [at, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The whole digit string must be consumed, so "&#12z;" fails, as does a number too large
        // for 32 bits. appendUtf8 stands last so that it runs only on a fully parsed number:
        // "&#65;" and "&#x41;" both append "A".
        if (digits.empty() || error != std::errc{} || at != digits.data() + digits.size() ||
            !appendUtf8(out, cp)) {
            return std::nullopt;
        }
    }
    // The loop checks the length before each step, and one reference can add up to four bytes, so
    // out may reach 1027 bytes before this cut.
    if (out.size() > MaxElementText) {
        out.resize(MaxElementText);
    }
    return out;
}

/// The position just past the start tag <name> or <name ...> at or after from; npos when none.
std::size_t afterStartTag(std::string_view xml, std::string_view name, std::size_t from) {
    while (from < xml.size()) {
        const auto open = xml.find('<', from);
        // Besides a missing bracket, this rules out a name that would run to the end of xml, so
        // the character after the name can be read below without a further check.
        if (open == std::string_view::npos || open + 1 + name.size() >= xml.size()) {
            return std::string_view::npos;
        }
        from = open + 1;
        if (xml.compare(open + 1, name.size(), name) != 0) {
            continue;
        }
        // The name must end here, or a search for "Code" would also accept "<CodeName>".
        const char next = xml[open + 1 + name.size()];
        if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n') {
            continue;
        }
        const auto close = xml.find('>', open);
        // A tag such as "<Code />" has no text to return.
        if (close == std::string_view::npos || xml[close - 1] == '/') {
            return std::string_view::npos;
        }
        return close + 1;
    }
    return std::string_view::npos;
}

/// The name of the document's root element, past the declaration, comments and white space.
std::string_view rootName(std::string_view xml) {
    std::size_t at = 0;
    while (at < xml.size()) {
        at = xml.find('<', at);
        if (at == std::string_view::npos || at + 1 >= xml.size()) {
            return {};
        }
        // Steps over "<?xml ...?>" and "<!...>" pieces up to their next closing bracket, then
        // looks for the following tag.
        if (xml[at + 1] == '?' || xml[at + 1] == '!') {
            const auto end = xml.find('>', at);
            if (end == std::string_view::npos) {
                return {};
            }
            at = end + 1;
            continue;
        }
        // The name runs to the first white space, slash or bracket. A namespace prefix stays part
        // of it, so "s3:Error" does not equal "Error".
        const auto end = xml.find_first_of(" \t\r\n/>", at + 1);
        if (end == std::string_view::npos) {
            return {};
        }
        return xml.substr(at + 1, end - at - 1);
    }
    return {};
}

}  // namespace

std::optional<std::string> ElementText(std::string_view xml, std::string_view name) {
    xml = xml.substr(0, std::min(xml.size(), MaxAnswerBytes));
    if (name.empty()) {
        return std::nullopt;
    }
    const auto start = afterStartTag(xml, name, 0);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    // The first end tag after the start must be the element's own. In "<Code><b>x</b></Code>" it
    // is "</b>", so the result is absent; markup without an end tag, such as a comment, is left
    // for decoded to refuse.
    const auto end = xml.find("</", start);
    if (end == std::string_view::npos || xml.compare(end + 2, name.size(), name) != 0 ||
        end + 2 + name.size() >= xml.size() || xml[end + 2 + name.size()] != '>') {
        return std::nullopt;
    }
    return decoded(xml.substr(start, end - start));
}

std::optional<S3Error> ParseS3Error(std::string_view xml) {
    xml = xml.substr(0, std::min(xml.size(), MaxAnswerBytes));
    // Testing the root keeps a successful answer from being read as an error. Once the root
    // matches, a missing Code or Message gives an empty string, and the answer still counts as an
    // error.
    if (rootName(xml) != "Error") {
        return std::nullopt;
    }
    S3Error error;
    error.Code = ElementText(xml, "Code").value_or("");
    error.Message = ElementText(xml, "Message").value_or("");
    return error;
}

std::optional<std::string> ParseUploadId(std::string_view xml) {
    auto id = ElementText(xml, "UploadId");
    if (!id || id->empty()) {
        return std::nullopt;
    }
    for (const char c : *id) {
        // Space is refused along with control characters. Bytes from 0x80 up fail either way: they
        // are negative where char is signed and above '~' where it is not.
        if (c <= ' ' || c > '~') {
            return std::nullopt;
        }
    }
    return id;
}

}  // namespace trevlin::storage
