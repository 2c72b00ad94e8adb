// Small text helpers shared by the command line, the engine and discovery. Pure code.
#pragma once

#include <cstddef>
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

/// Splits a command line into words as SplitWhitespace does, then fills the placeholders in each
/// word: the first 100 "<PID>" of the whole line become pid, then the first 100 "<WORKDIR>"
/// become workDir. A value that holds whitespace stays inside its word; for values that are not
/// empty and hold no whitespace the words are those of
/// SplitWhitespace(ReplacePlaceholders(text, pid, workDir)).
[[nodiscard]] std::vector<std::string> SplitAndFillPlaceholders(std::string_view text,
                                                                std::string_view pid,
                                                                std::string_view workDir);

/// Returns c lower-cased if it is an ASCII capital letter, else c itself.
[[nodiscard]] constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Returns text with its ASCII capital letters lower-cased; every other byte (UTF-8 sequences
/// included) stays as it is.
[[nodiscard]] std::string AsciiLower(std::string_view text);

/// Whether a and b are equal once their ASCII capital letters are lower-cased.
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// Formats a list of texts in the default value form: "[a b c]".
[[nodiscard]] std::string FormatList(const std::vector<std::string>& items);

/// Quotes a text as "%q" does: double quotes around it, with double quotes, backslashes and
/// control characters escaped by a backslash.
[[nodiscard]] std::string Quote(std::string_view text);

/// Returns text fit to be written to a terminal, a log or a one-line-per-record listing: line
/// feed, tab and carriage return become \n, \t and \r, the other C0 controls and DEL become
/// \xNN, a UTF-8 encoded C1 control (U+0080 to U+009F) becomes \u00NN and a stray byte 0x80 to
/// 0x9F (read as a C1 control by a terminal that is not in UTF-8) \xNN. A text without control
/// characters is returned unchanged; backslashes are not escaped.
[[nodiscard]] std::string EscapeControls(std::string_view text);

/// The most bytes a text that another user controls takes in one log line (LogText): well below
/// the systemd journal's cut of a stream line at 48 KiB, after which it would read the rest as a
/// line of its own, with a priority prefix of the writer's choosing.
constexpr std::size_t LogTextLimit = 4096;

/// Returns text as a log line shows a text that another user controls: control characters
/// escaped (EscapeControls) and, when that is longer than LogTextLimit bytes, cut at a character
/// before the limit and followed by "… (N bytes)", N being text's own length in bytes.
[[nodiscard]] std::string LogText(std::string_view text);

/// Returns a multi-line text that another user controls (a program's output) for a log entry:
/// each of its lines as LogText gives it, the lines joined by line breaks again.
[[nodiscard]] std::string LogLines(std::string_view text);

/// Returns whether name matches pattern, in which "*" stands for any run of characters (none
/// included) and every other character for itself, byte for byte.
[[nodiscard]] bool WildcardMatch(std::string_view name, std::string_view pattern);

}  // namespace trevlin::util
