// UTF-8 text by characters rather than bytes. A byte that does not start a valid encoding (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a value past U+10FFFF) counts
// as one character of its own and is kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevlin::util {

/// The length in bytes of the character that starts at text[at] (at < text.size()).
[[nodiscard]] std::size_t CharacterLength(std::string_view text, std::size_t at);

/// The number of characters in text.
[[nodiscard]] std::size_t CharacterCount(std::string_view text);

/// The number of terminal columns text takes: one per character as CharacterCount counts them
/// (a terminal shows a stray byte as one replacement character).
[[nodiscard]] std::size_t Columns(std::string_view text);

/// The byte offset at which the first `columns` columns of text end; text.size() when it is
/// narrower.
[[nodiscard]] std::size_t OffsetOfColumn(std::string_view text, std::size_t columns);

/// Text with every character that has a lower-case form replaced by it, by the Unicode simple case
/// mappings (É becomes é, Σ becomes σ). Falls back to A to Z only when the system offers no UTF-8
/// character tables.
[[nodiscard]] std::string ToLower(std::string_view text);

}  // namespace trevlin::util
