// Small text helpers shared by the command line, the engine and discovery. Pure code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevlin::util {

/// Splits at every run of whitespace (space, tab, line feed, form feed, carriage return), as a
/// regular-expression split on "\s+" does: leading whitespace gives an empty first word, trailing
/// whitespace an empty last word. An empty text gives one empty word.
[[nodiscard]] std::vector<std::string> SplitWhitespace(std::string_view text);

/// Splits at every occurrence of sep; two separators in a row give an empty piece. An empty text
/// gives one empty piece.
[[nodiscard]] std::vector<std::string> Split(std::string_view text, std::string_view sep);

/// Returns text without the whitespace at both ends (space, \t, \n, \v, \f, \r).
[[nodiscard]] std::string_view Trim(std::string_view text);

/// Replaces the first `limit` occurrences of `from` by `to`, scanning left to right; text that a
/// replacement brings in is not scanned again.
[[nodiscard]] std::string ReplaceFirst(std::string_view text, std::string_view from,
                                       std::string_view to, int limit);

/// Fills the command-line placeholders: the first 100 "<PID>" become pid, then the first 100
/// "<WORKDIR>" of the result become workDir.
[[nodiscard]] std::string ReplacePlaceholders(std::string_view text, std::string_view pid,
                                              std::string_view workDir);

/// Formats a list of texts in the default value form: "[a b c]".
[[nodiscard]] std::string FormatList(const std::vector<std::string>& items);

/// Quotes a text as "%q" does: double quotes around it, with double quotes, backslashes and
/// control characters escaped by a backslash.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace trevlin::util
