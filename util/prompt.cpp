// The prompts' key decoding, question states and drawing.
#include "util/prompt.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace trevlin::util::prompt {
namespace {

constexpr char ctrlC = '\x03';
constexpr char ctrlD = '\x04';
constexpr char ctrlH = '\x08';
constexpr char escape = '\x1b';
constexpr char del = '\x7f';
constexpr std::string_view ellipsis = "…";
constexpr std::string_view helpHint = "[? for help]";

/// Returns the last `columns` columns of text.
std::string_view lastColumns(std::string_view text, std::size_t columns) {
    const std::size_t total = Columns(text);
    if (total <= columns) {
        return text;
    }
    return text.substr(OffsetOfColumn(text, total - columns));
}

/// The widest line that cannot make the terminal wrap: one column is kept free so that the cursor
/// never waits in the last column, where terminals differ.
std::size_t usable(std::size_t width) { return width > 1 ? width - 1 : 1; }

/// Draws "prefix typed" in one line: when it is too long the typed text keeps its end visible
/// (where the cursor is) and the prefix gives way, keeping at least half the line.
std::string inputLine(std::string_view prefix, std::string_view typed, std::size_t width) {
    const std::size_t room = usable(width);
    const std::size_t prefixColumns = Columns(prefix);
    const std::size_t typedColumns = Columns(typed);
    if (prefixColumns + typedColumns <= room) {
        return std::string(prefix) + std::string(typed);
    }
    const std::size_t typedRoom =
        std::max({room / 2, room > prefixColumns ? room - prefixColumns : 0, std::size_t{1}});
    if (typedColumns <= typedRoom) {
        return Cut(prefix, room - typedColumns) + std::string(typed);
    }
    // Both are cut: one ellipsis, where the typed text resumes, is enough.
    const std::string shownTyped =
        std::string(ellipsis) + std::string(lastColumns(typed, typedRoom - 1));
    return std::string(prefix.substr(0, OffsetOfColumn(prefix, room - typedRoom))) + shownTyped;
}

std::vector<std::string> helpLines(std::string_view help, std::size_t width) {
    std::vector<std::string> lines;
    const std::size_t room = usable(width);
    for (const auto& line : Wrap(help, room > 2 ? room - 2 : 1)) {
        lines.push_back((lines.empty() ? "i " : "  ") + line);
    }
    return lines;
}

std::string questionPrefix(std::string_view message, std::string_view hint, bool hasHelp) {
    std::string prefix = "? ";
    prefix += message;
    if (!hint.empty()) {
        prefix += ' ';
        prefix += hint;
    }
    if (hasHelp) {
        prefix += ' ';
        prefix += helpHint;
    }
    prefix += ' ';
    return prefix;
}

/// Applies an editing key to a line being typed. Returns false for keys that do not edit.
bool edit(std::string& typed, const Key& key) {
    if (key.Kind == KeyKind::Character) {
        typed += key.Byte;
        return true;
    }
    if (key.Kind == KeyKind::Backspace) {
        // Drop the last character, a whole UTF-8 sequence or one stray byte, as it was counted.
        if (!typed.empty()) {
            typed.resize(OffsetOfColumn(typed, Columns(typed) - 1));
        }
        return true;
    }
    return false;
}

/// What a typed question does with a key other than Enter, and whether that edited the text.
struct Typing {
    Step Next = Step::Continue;
    bool Edited = false;
};

/// Ends on an interrupt or the end of input, opens the help on a "?" typed first (when there is
/// help and it is not open yet), else applies the key to the typed text.
Typing typeKey(const Key& key, std::string& typed, bool& showHelp, bool hasHelp) {
    switch (key.Kind) {
        case KeyKind::Interrupt:
            return {Step::Interrupted};
        case KeyKind::EndOfInput:
            return {Step::Ended};
        case KeyKind::Character:
            if (key.Byte == '?' && typed.empty() && hasHelp && !showHelp) {
                showHelp = true;
                return {Step::Continue};
            }
            break;
        default:
            break;
    }
    return {Step::Continue, edit(typed, key)};
}

// The frame of a question answered by typing: its help when shown, why the last answer was
// refused (when it was), then the question with what has been typed so far.
Frame typedFrame(std::string_view help, bool showHelp, std::string_view refusal,
                 const std::string& prefix, const std::string& typed, std::size_t width) {
    Frame frame;
    if (showHelp) {
        frame.Lines = helpLines(help, width);
    }
    if (!refusal.empty()) {
        frame.Lines.push_back(Cut("X " + std::string(refusal), usable(width)));
    }
    frame.Lines.push_back(inputLine(prefix, typed, width));
    return frame;
}

}  // namespace

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
    std::vector<Key> keys;
    for (const char c : bytes) {
        switch (state) {
            case State::Ground:
                ground(c, keys);
                break;
            case State::Escape:
                if (c == '[' || c == 'O') {
                    state = State::Sequence;
                } else {
                    // Alt+key: drop the key, but a control byte still counts (Esc then Ctrl+C).
                    state = State::Ground;
                    keys.push_back({KeyKind::Ignored});
                    if (static_cast<unsigned char>(c) < 0x20U) {
                        ground(c, keys);
                    }
                }
                break;
            case State::Sequence: {
                const auto u = static_cast<unsigned char>(c);
                if (u >= 0x20U && u <= 0x3FU) {
                    break;  // parameters and intermediates
                }
                state = State::Ground;
                if (c == 'A') {
                    keys.push_back({KeyKind::Up});
                } else if (c == 'B') {
                    keys.push_back({KeyKind::Down});
                } else if (u >= 0x40U && u <= 0x7EU) {
                    keys.push_back({KeyKind::Ignored});
                } else {
                    // A broken sequence: the byte is a key of its own.
                    keys.push_back({KeyKind::Ignored});
                    ground(c, keys);
                }
                break;
            }
        }
    }
    return keys;
}

void KeyDecoder::ground(char c, std::vector<Key>& keys) {
    const bool lineFeedAfterReturn = afterCarriageReturn && c == '\n';
    afterCarriageReturn = c == '\r';
    if (lineFeedAfterReturn) {
        return;
    }
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
        keys.push_back({KeyKind::Enter});
    } else if (c == ctrlC) {
        keys.push_back({KeyKind::Interrupt});
    } else if (c == ctrlD) {
        keys.push_back({KeyKind::EndOfInput});
    } else if (c == del || c == ctrlH) {
        keys.push_back({KeyKind::Backspace});
    } else if (c == escape) {
        state = State::Escape;
    } else if (u < 0x20U) {
        keys.push_back({KeyKind::Ignored});
    } else {
        keys.push_back({KeyKind::Character, c});
    }
}

std::string Cut(std::string_view text, std::size_t width) {
    if (Columns(text) <= width) {
        return std::string(text);
    }
    if (width == 0) {
        return {};
    }
    return std::string(text.substr(0, OffsetOfColumn(text, width - 1))) + std::string(ellipsis);
}

std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view paragraph = text.substr(start, end - start);
        std::string line;
        std::size_t pos = 0;
        while (pos <= paragraph.size()) {
            const std::size_t wordEnd = std::min(paragraph.find(' ', pos), paragraph.size());
            std::string_view word = paragraph.substr(pos, wordEnd - pos);
            pos = wordEnd + 1;
            if (word.empty()) {
                continue;
            }
            if (!line.empty() && Columns(line) + 1 + Columns(word) <= width) {
                line += ' ';
                line += word;
                continue;
            }
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
            while (Columns(word) > width) {
                const std::size_t cut = OffsetOfColumn(word, width);
                lines.emplace_back(word.substr(0, cut));
                word.remove_prefix(cut);
            }
            line = word;
        }
        lines.push_back(std::move(line));
        if (end >= text.size()) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

SelectQuestion::SelectQuestion(SelectSpec selectSpec) : spec(std::move(selectSpec)) {
    spec.PageSize = std::max<std::size_t>(spec.PageSize, 1);
}

Step SelectQuestion::Handle(const Key& key) {
    const std::size_t count = spec.Options.size();
    switch (key.Kind) {
        case KeyKind::Up:
            if (count > 0) {
                selected = selected == 0 ? count - 1 : selected - 1;
            }
            break;
        case KeyKind::Down:
            if (count > 0) {
                selected = selected + 1 == count ? 0 : selected + 1;
            }
            break;
        case KeyKind::Enter:
            if (count == 0 || (spec.Required && spec.Options[selected].empty())) {
                refused = true;
                return Step::Continue;
            }
            return Step::Answered;
        case KeyKind::Interrupt:
            return Step::Interrupted;
        case KeyKind::EndOfInput:
            return Step::Ended;
        case KeyKind::Character:
            if (key.Byte == '?' && !spec.Help.empty()) {
                showHelp = true;
            }
            break;
        default:
            break;
    }
    refused = false;
    if (selected < top) {
        top = selected;
    } else if (selected >= top + spec.PageSize) {
        top = selected + 1 - spec.PageSize;
    }
    return Step::Continue;
}

Frame SelectQuestion::Render(std::size_t width) const {
    Frame frame;
    frame.HideCursor = true;
    frame.Lines.push_back(
        Cut(questionPrefix(spec.Message, {}, !spec.Help.empty() && !showHelp), usable(width)));
    if (refused) {
        frame.Lines.push_back(Cut(std::string("X ") + std::string(RequiredMessage), usable(width)));
    }
    if (showHelp) {
        for (auto& line : helpLines(spec.Help, width)) {
            frame.Lines.push_back(std::move(line));
        }
    }
    const std::size_t end = std::min(spec.Options.size(), top + spec.PageSize);
    for (std::size_t i = top; i < end; ++i) {
        const std::string_view mark = i == selected ? "> " : "  ";
        frame.Lines.push_back(Cut(std::string(mark) + spec.Options[i], usable(width)));
    }
    return frame;
}

std::string SelectQuestion::Summary(std::size_t width) const {
    const std::string chosen = selected < spec.Options.size() ? spec.Options[selected] : "";
    return Cut(questionPrefix(spec.Message, {}, false) + chosen, usable(width));
}

InputQuestion::InputQuestion(InputSpec inputSpec) : spec(std::move(inputSpec)) {}

Step InputQuestion::Handle(const Key& key) {
    if (key.Kind == KeyKind::Enter) {
        answer = typed.empty() ? spec.Default : typed;
        if (spec.Required && answer.empty()) {
            refused = true;
            return Step::Continue;
        }
        return Step::Answered;
    }
    const Typing typing = typeKey(key, typed, showHelp, !spec.Help.empty());
    if (typing.Edited) {
        refused = false;
    }
    return typing.Next;
}

Frame InputQuestion::Render(std::size_t width) const {
    const std::string hint = spec.Default.empty() ? std::string() : "(" + spec.Default + ")";
    return typedFrame(spec.Help, showHelp, refused ? RequiredMessage : std::string_view{},
                      questionPrefix(spec.Message, hint, !spec.Help.empty() && !showHelp), typed,
                      width);
}

std::string InputQuestion::Summary(std::size_t width) const {
    return inputLine(questionPrefix(spec.Message, {}, false), answer, width);
}

ConfirmQuestion::ConfirmQuestion(ConfirmSpec confirmSpec) : spec(std::move(confirmSpec)) {}

Step ConfirmQuestion::Handle(const Key& key) {
    if (key.Kind == KeyKind::Enter) {
        const std::string reply = AsciiLower(typed);
        if (reply.empty()) {
            answer = spec.Default;
        } else if (reply == "y" || reply == "yes") {
            answer = true;
        } else if (reply == "n" || reply == "no") {
            answer = false;
        } else {
            invalid = true;
            typed.clear();
            return Step::Continue;
        }
        return Step::Answered;
    }
    const Typing typing = typeKey(key, typed, showHelp, !spec.Help.empty());
    if (typing.Edited) {
        invalid = false;
    }
    return typing.Next;
}

Frame ConfirmQuestion::Render(std::size_t width) const {
    return typedFrame(spec.Help, showHelp, invalid ? "Please answer y or n" : std::string_view{},
                      questionPrefix(spec.Message, spec.Default ? "(Y/n)" : "(y/N)",
                                     !spec.Help.empty() && !showHelp),
                      typed, width);
}

std::string ConfirmQuestion::Summary(std::size_t width) const {
    return inputLine(questionPrefix(spec.Message, {}, false), answer ? "Yes" : "No", width);
}

std::string Redraw(std::size_t drawn, const std::vector<std::string>& lines, bool hideCursor) {
    // Back to the first column of the frame drawn before, clearing everything from there down.
    std::string out = "\r";
    if (drawn > 1) {
        out += "\x1b[" + std::to_string(drawn - 1) + "A";
    }
    if (drawn > 0) {
        out += "\x1b[J";
    }
    if (hideCursor) {
        out += "\x1b[?25l";
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += "\r\n";
        }
        out += lines[i];
    }
    return out;
}

}  // namespace trevlin::util::prompt
