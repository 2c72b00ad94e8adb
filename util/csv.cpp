// Reading and writing one comma-separated record.
#include "util/csv.hpp"

#include <fmt/format.h>

namespace trevlin::util {
namespace {

// Converts between one line of comma-separated text and its list of fields. The reader drops a
// final line break, then moves a single index through the text, one field per pass, choosing
// quoted or bare rules by the field's first character. The writer adds quotes only where
// needsQuotes asks for them, in a form the reader's quoted branch undoes.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool needsQuotes(std::string_view field) {
    // Settled first because front() on an empty view is undefined.
    if (field.empty()) {
        return false;
    }
    return isSpace(field.front()) || field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Takes a zero-based byte offset and reports it from one: in a"b the quote sits at offset 1 and is
// named as column 2.
Error recordError(std::size_t column, std::string_view what) {
    return Error{fmt::format("parse error on column {}: {}", column + 1, what)};
}

}  // namespace

Result<std::vector<std::string>> ReadCsvRecord(std::string_view text) {
    // CRLF is tested before LF; otherwise the carriage return would stay behind and be refused as
    // a line break.
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    std::vector<std::string> fields;
    if (text.empty()) {
        return fields;
    }
    std::size_t pos = 0;
    while (true) {
        std::string field;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const char c = text[pos];
                if (c != '"') {
                    field += c;
                    ++pos;
                    continue;
                }
                // A pair is consumed whole, so "a""b" reads as a"b; a lone quote falls through and
                // closes the field.
                if (pos + 1 < text.size() && text[pos + 1] == '"') {
                    field += '"';
                    pos += 2;
                    continue;
                }
                closed = true;
                ++pos;
                break;
            }
            // The text ran out, so the column named is one past its end: 4 for "ab without its
            // closing quote.
            if (!closed) {
                return tl::unexpected(recordError(pos, "extraneous or missing \" in quoted-field"));
            }
            if (pos < text.size() && text[pos] != ',') {
                return tl::unexpected(recordError(pos, "extraneous or missing \" in quoted-field"));
            }
        } else {
            while (pos < text.size() && text[pos] != ',') {
                const char c = text[pos];
                if (c == '"') {
                    return tl::unexpected(recordError(pos, "bare \" in non-quoted-field"));
                }
                if (isLineBreak(c)) {
                    return tl::unexpected(recordError(pos, "line break outside a quoted field"));
                }
                field += c;
                ++pos;
            }
        }
        fields.push_back(std::move(field));
        // Both branches stop only at the end or on a comma, so anything left here starts with a
        // comma.
        if (pos >= text.size()) {
            return fields;
        }
        ++pos;  // the comma; a comma at the very end still opens one more, empty, field
    }
}

std::string WriteCsvRecord(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        const std::string& field = fields[i];
        if (!needsQuotes(field)) {
            out += field;
            continue;
        }
        out += '"';
        for (const char c : field) {
            if (c == '"') {
                out += '"';
            }
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace trevlin::util
