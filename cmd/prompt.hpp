// Asking the prompts of util/prompt on a terminal: raw mode on, draw, read keys, redraw in place.
// The questions themselves are pure code in util/prompt; this is the loop that drives them.
#pragma once

#include <string>

#include "util/prompt.hpp"
#include "util/result.hpp"

namespace trevlin::platform {
class Terminal;
}  // namespace trevlin::platform

namespace trevlin::cmd::prompt {

/// Asks the question on the terminal until it is answered: raw mode on, draw, read keys, redraw in
/// place. The terminal's settings are restored on every way out. Fails with
/// util::prompt::InterruptedMessage on Ctrl+C, EndOfInputMessage when the input ends,
/// NotTerminalMessage at once when standard input is no terminal, or the terminal's own error.
/// Blocks until then.
[[nodiscard]] util::Result<void> Ask(platform::Terminal& terminal,
                                     util::prompt::Question& question);

/// Asks a single choice and returns the chosen option's text.
[[nodiscard]] util::Result<std::string> Select(platform::Terminal& terminal,
                                               util::prompt::SelectSpec spec);
/// Asks for a line of text and returns it (or the default), unchanged.
[[nodiscard]] util::Result<std::string> Input(platform::Terminal& terminal,
                                              util::prompt::InputSpec spec);
/// Asks a yes/no question and returns the answer.
[[nodiscard]] util::Result<bool> Confirm(platform::Terminal& terminal,
                                         util::prompt::ConfirmSpec spec);

}  // namespace trevlin::cmd::prompt
