// Text helpers.
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/utf8.hpp"

namespace trevlin::util {
namespace {

// Splits, fills, escapes and matches text without keeping state between calls. Placeholder filling
// rests on ReplaceFirst, either over a whole line or word by word with a budget carried along. The
// log functions build on one another: LogLines cuts output into lines, LogText bounds each line's
// length, and EscapeControls makes the control characters visible. The escaping code steps by
// whole characters, using CharacterLength, so that multi-byte sequences stay intact.
constexpr bool isSplitSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Applies to each placeholder separately, not to both together.
constexpr int placeholderLimit = 100;

// ReplaceFirst with a limit shared by several texts: budget is lowered by the replacements made.
std::string replaceWithin(std::string_view text, std::string_view from, std::string_view to,
                          int& budget) {
    int found = 0;
    // Counts matches in the same left-to-right, non-overlapping way as ReplaceFirst, so the count
    // equals the replacements made below. The text sought must not be empty, or the position would
    // never advance.
    for (auto pos = text.find(from); pos != std::string_view::npos && found < budget;
         pos = text.find(from, pos + from.size())) {
        ++found;
    }
    budget -= found;
    return ReplaceFirst(text, from, to, found);
}

}  // namespace

std::vector<std::string> SplitWhitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSplitSpace(text[i])) {
            // With whitespace at the very start, start and i are both 0, which gives the empty
            // first word: " a " becomes "", "a", "".
            words.emplace_back(text.substr(start, i - start));
            while (i < text.size() && isSplitSpace(text[i])) {
                ++i;
            }
            start = i;
        } else {
            ++i;
        }
    }
    words.emplace_back(text.substr(start));
    return words;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
    std::vector<std::string> pieces;
    // An empty separator would be found at start each time without moving it, so the loop below
    // would never end; the whole text is returned as one piece instead.
    if (sep.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    std::size_t start = 0;
    for (std::size_t pos = text.find(sep); pos != std::string_view::npos;
         pos = text.find(sep, start)) {
        pieces.emplace_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// The result is a view into the caller's text and is valid only as long as that storage is.
std::string_view Trim(std::string_view text) {
    constexpr std::string_view spaces = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to,
                         int limit) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // An empty search text, or a limit of zero or less, skips the loop and returns the text
    // unchanged.
    for (int n = 0; n < limit && !from.empty(); ++n) {
        const auto pos = text.find(from, start);
        if (pos == std::string_view::npos) {
            break;
        }
        out.append(text.substr(start, pos - start));
        out.append(to);
        // The search resumes after the match in the source, so replacing "a" by "aa" cannot feed
        // on its own output.
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string ReplacePlaceholders(std::string_view text, std::string_view pid,
                                std::string_view workDir) {
    // The inner call runs first, so a "<WORKDIR>" inside pid is filled by the outer one, while a
    // "<PID>" inside workDir stays as it is.
    return ReplaceFirst(ReplaceFirst(text, "<PID>", pid, placeholderLimit), "<WORKDIR>", workDir,
                        placeholderLimit);
}

std::vector<std::string> SplitAndFillPlaceholders(std::string_view text, std::string_view pid,
                                                  std::string_view workDir) {
    // The placeholders hold no whitespace, so splitting first finds the same occurrences in the
    // same order; all "<PID>" go before any "<WORKDIR>", as in ReplacePlaceholders.
    std::vector<std::string> words = SplitWhitespace(text);
    int budget = placeholderLimit;
    for (std::string& word : words) {
        // The budget carries over from word to word: if the first word uses 60 of the 100, the
        // second gets at most 40.
        word = replaceWithin(word, "<PID>", pid, budget);
    }
    budget = placeholderLimit;
    for (std::string& word : words) {
        word = replaceWithin(word, "<WORKDIR>", workDir, budget);
    }
    return words;
}

std::string FormatList(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test; the unsigned copy keeps them out, so UTF-8 text goes through unescaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\x{:02x}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = CharacterLength(text, at);
        const auto first = static_cast<unsigned char>(text[at]);
        if (length == 2 && first == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
        } else if (length > 1) {
            out.append(text.substr(at, length));
        } else if (first == '\n') {
            out += "\\n";
        } else if (first == '\t') {
            out += "\\t";
        } else if (first == '\r') {
            out += "\\r";
        } else if (first < 0x20 || first == 0x7F || (first >= 0x80 && first < 0xA0)) {
            out += fmt::format("\\x{:02x}", first);
        } else {
            out += text[at];
        }
        at += length;
    }
    return out;
}

std::string LogText(std::string_view text) {
    std::string escaped = EscapeControls(text);
    // The limit is tested on the escaped text, which can be longer than the input: an ESC byte
    // grows from one byte to four.
    if (escaped.size() <= LogTextLimit) {
        return escaped;
    }
    // Character by character, so that neither a character nor an escape is cut in two.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = CharacterLength(text, at);
        const std::string piece = EscapeControls(text.substr(at, length));
        if (out.size() + piece.size() > LogTextLimit) {
            break;
        }
        out += piece;
        at += length;
    }
    // The suffix comes on top of the limit, so the result can be slightly longer than
    // LogTextLimit. For 5000 letters "a" it keeps 4096 and adds "… (5000 bytes)".
    out += fmt::format("\u2026 ({} bytes)", text.size());
    return out;
}

std::string LogLines(std::string_view text) {
    std::string out;
    // Using <= lets a text that ends in a line break make one last, empty pass, so that "a\n"
    // keeps its final break. The length limit applies to each line, not to the whole result.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += LogText(text.substr(start, end - start));
        if (end == text.size()) {
            break;
        }
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

bool WildcardMatch(std::string_view name, std::string_view pattern) {
    // Backtracks only to the last "*": each later star makes every earlier choice final, so the
    // scan stays linear in practice instead of exponential in the number of stars.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        // The star is tested before the literal match, so a "*" in the name cannot use up the
        // pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching restarts behind
            // it. For "abcbd" against "a*bd", the star first takes nothing, "bd" fails at "c", and
            // the retries end with the star holding "bc".
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over once the name is used up match nothing, so an empty name matches "*"; any
    // other leftover means no match.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace trevlin::util
