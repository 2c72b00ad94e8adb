// The loop that asks a prompt on a terminal.
#include "cmd/prompt.hpp"

#include <algorithm>
#include <vector>

#include "platform/terminal.hpp"

namespace trevlin::cmd::prompt {

using namespace util::prompt;
using util::Fail;
using util::Result;

// Runs a question through a render, read and handle cycle, and wraps that cycle for a choice, a
// text line and a yes/no answer. Each pass decodes one read into keys, hands them to the question
// in order and redraws once, unless a key ended it. The wrappers own their question and take its
// answer only after the loop succeeds; otherwise they pass the loop's error on.
Result<void> Ask(platform::Terminal& terminal, Question& question) {
    if (!terminal.IsTerminal()) {
        return Fail(std::string(NotTerminalMessage));
    }
    platform::RawModeGuard rawMode(terminal);
    if (auto entered = rawMode.Enter(); !entered) {
        return entered;
    }
    KeyDecoder decoder;
    // Line count of the frame on screen, which Redraw needs to replace it; 0 means nothing is
    // drawn yet.
    std::size_t drawn = 0;
    const auto draw = [&](const std::vector<std::string>& lines, bool hideCursor) {
        terminal.Write(Redraw(drawn, lines, hideCursor));
        drawn = lines.size();
    };
    // Clamped to 1, since a negative width cast to size_t would become huge. Measured again for
    // each frame, so a resize takes effect at the next redraw.
    const auto width = [&] { return static_cast<std::size_t>(std::max(terminal.Width(), 1)); };

    Frame first = question.Render(width());
    draw(std::move(first.Lines), first.HideCursor);
    Step step = Step::Continue;
    while (step == Step::Continue) {
        auto input = terminal.Read();
        if (!input) {
            terminal.Write("\r\n");
            return tl::unexpected(input.error());
        }
        // An empty read without an error is the end of input.
        if (input->empty()) {
            step = Step::Ended;
            break;
        }
        // Keys left in the same read after the one that ends the question are dropped.
        for (const Key& key : decoder.Feed(*input)) {
            step = question.Handle(key);
            if (step != Step::Continue) {
                break;
            }
        }
        if (step == Step::Continue) {
            Frame frame = question.Render(width());
            draw(std::move(frame.Lines), frame.HideCursor);
        }
    }
    if (step == Step::Answered) {
        draw({question.Summary(width())}, false);
        terminal.Write("\r\n");
        return {};
    }
    terminal.Write("\r\n");
    return Fail(std::string(step == Step::Interrupted ? InterruptedMessage : EndOfInputMessage));
}

Result<std::string> Select(platform::Terminal& terminal, SelectSpec spec) {
    if (spec.Options.empty()) {
        return Fail("no options to choose from");
    }
    SelectQuestion question(std::move(spec));
    if (auto asked = Ask(terminal, question); !asked) {
        return tl::unexpected(asked.error());
    }
    return question.Answer();
}

Result<std::string> Input(platform::Terminal& terminal, InputSpec spec) {
    InputQuestion question(std::move(spec));
    if (auto asked = Ask(terminal, question); !asked) {
        return tl::unexpected(asked.error());
    }
    return question.Answer();
}

Result<bool> Confirm(platform::Terminal& terminal, ConfirmSpec spec) {
    ConfirmQuestion question(std::move(spec));
    if (auto asked = Ask(terminal, question); !asked) {
        return tl::unexpected(asked.error());
    }
    return question.Answer();
}

}  // namespace trevlin::cmd::prompt
