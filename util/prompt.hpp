// Terminal prompts: single choice, text input and yes/no confirmation, as pure code: the key
// decoding, the state of each question and the drawing of its lines. cmd/prompt drives them over a
// terminal. No screen-takeover library: a question owns only the lines it drew below the cursor
// and redraws them in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::util::prompt {

/// The message of the required-answer check.
inline constexpr std::string_view RequiredMessage = "Value is required";
/// The error texts of a failed prompt.
inline constexpr std::string_view InterruptedMessage = "interrupted";
inline constexpr std::string_view EndOfInputMessage = "end of input";
inline constexpr std::string_view NotTerminalMessage = "standard input is not a terminal";

enum class KeyKind {
    Character,   ///< a printable byte (UTF-8 sequences arrive byte by byte)
    Up,          ///< arrow up
    Down,        ///< arrow down
    Enter,       ///< carriage return or line feed (a CR LF pair is one Enter)
    Backspace,   ///< DEL or Ctrl+H
    Interrupt,   ///< Ctrl+C
    EndOfInput,  ///< Ctrl+D, or the input ended
    Ignored,     ///< any other control byte or escape sequence
};

struct Key {
    KeyKind Kind = KeyKind::Ignored;
    char Byte = 0;  ///< the byte of a Character key

    bool operator==(const Key&) const = default;
};

/// Turns terminal input into keys. An escape sequence split across reads is completed by the next
/// Feed, so the decoder must live as long as the question.
class KeyDecoder {
public:
    [[nodiscard]] std::vector<Key> Feed(std::string_view bytes);

private:
    enum class State { Ground, Escape, Sequence };
    void ground(char c, std::vector<Key>& keys);
    State state = State::Ground;
    bool afterCarriageReturn = false;
};

/// Returns the text cut to at most `width` columns; a cut text ends with "…".
[[nodiscard]] std::string Cut(std::string_view text, std::size_t width);

/// Returns the text broken into lines of at most `width` columns: at its line breaks, between
/// words, and inside words longer than a line.
[[nodiscard]] std::vector<std::string> Wrap(std::string_view text, std::size_t width);

/// What a question does after a key.
enum class Step { Continue, Answered, Interrupted, Ended };

/// The lines a question shows now. The cursor stays at the end of the last line.
struct Frame {
    std::vector<std::string> Lines;
    bool HideCursor = false;
};

/// One question's state. Handle feeds it a key; Render draws it for a terminal `width` columns
/// wide, every line shorter than the width so that nothing wraps.
class Question {
public:
    virtual ~Question() = default;
    [[nodiscard]] virtual Step Handle(const Key& key) = 0;
    [[nodiscard]] virtual Frame Render(std::size_t width) const = 0;
    /// The one line left on the screen after the answer.
    [[nodiscard]] virtual std::string Summary(std::size_t width) const = 0;
};

/// A single choice moved with the arrow keys and confirmed with Enter; the answer is the text of
/// the chosen option. At most PageSize options are shown; the window scrolls with the selection.
struct SelectSpec {
    std::string Message{};
    std::vector<std::string> Options{};
    std::string Help{};  ///< shown on "?"; empty for none
    bool Required = false;
    std::size_t PageSize = 7;
};

/// A line of text; an empty line takes Default.
struct InputSpec {
    std::string Message{};
    std::string Default{};
    std::string Help{};
    bool Required = false;
};

/// A yes/no question answered with y, yes, n or no (any case); an empty line takes Default.
struct ConfirmSpec {
    std::string Message{};
    bool Default = false;
    std::string Help{};
};

class SelectQuestion final : public Question {
public:
    explicit SelectQuestion(SelectSpec spec);
    Step Handle(const Key& key) override;
    Frame Render(std::size_t width) const override;
    std::string Summary(std::size_t width) const override;
    /// The chosen option; valid once Handle answered.
    [[nodiscard]] const std::string& Answer() const { return spec.Options[selected]; }

private:
    SelectSpec spec;
    std::size_t selected = 0;
    std::size_t top = 0;  ///< the first option in the visible window
    bool showHelp = false;
    bool refused = false;
};

class InputQuestion final : public Question {
public:
    explicit InputQuestion(InputSpec spec);
    Step Handle(const Key& key) override;
    Frame Render(std::size_t width) const override;
    std::string Summary(std::size_t width) const override;
    [[nodiscard]] const std::string& Answer() const { return answer; }

private:
    InputSpec spec;
    std::string typed;
    std::string answer;
    bool showHelp = false;
    bool refused = false;
};

class ConfirmQuestion final : public Question {
public:
    explicit ConfirmQuestion(ConfirmSpec spec);
    Step Handle(const Key& key) override;
    Frame Render(std::size_t width) const override;
    std::string Summary(std::size_t width) const override;
    [[nodiscard]] bool Answer() const { return answer; }

private:
    ConfirmSpec spec;
    std::string typed;
    bool answer = false;
    bool showHelp = false;
    bool invalid = false;
};

/// Returns what replaces a frame of `drawn` lines (0: none yet; the cursor at its end) with lines:
/// back to the frame's first column, everything below cleared, the cursor hidden when asked,
/// then the lines separated by CR LF.
[[nodiscard]] std::string Redraw(std::size_t drawn, const std::vector<std::string>& lines,
                                 bool hideCursor);

}  // namespace trevlin::util::prompt
