// The terminal the prompts talk to: the tool's standard input for keys, and its console for the
// drawn questions. The Linux implementation uses termios; tests replace it with a scripted fake.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::platform {

class Terminal {
public:
    virtual ~Terminal() = default;

    /// Returns true when standard input is an interactive terminal. When it is not, prompts must
    /// fail at once instead of waiting for keys that never come.
    [[nodiscard]] virtual bool IsTerminal() = 0;

    /// Switches the terminal to raw mode: keys arrive one by one, without echo, and Ctrl+C arrives
    /// as a byte instead of a signal. The previous settings are saved; an interrupting, terminating
    /// or hang-up signal that arrives while raw mode is on restores them before the process ends by
    /// that signal. Fails when standard input is no terminal or its settings cannot be changed.
    [[nodiscard]] virtual util::Result<void> EnterRawMode() = 0;

    /// Restores the settings saved by EnterRawMode and shows the cursor again. Does nothing when
    /// raw mode is off. Never fails.
    virtual void LeaveRawMode() = 0;

    /// Blocks until at least one byte of input is available and returns what is there (at most a
    /// small buffer's worth). An empty text means the input has ended.
    [[nodiscard]] virtual util::Result<std::string> Read() = 0;

    /// Writes the text to the terminal at once (no buffering left behind).
    virtual void Write(std::string_view text) = 0;

    /// Returns the terminal's width in columns, or 80 when it cannot be told.
    [[nodiscard]] virtual int Width() = 0;
};

/// Holds raw mode for a scope: entered by Enter, always left by the destructor.
class RawModeGuard {
public:
    explicit RawModeGuard(Terminal& owner) : terminal(owner) {}
    ~RawModeGuard() {
        if (active) {
            terminal.LeaveRawMode();
        }
    }
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;

    /// Enters raw mode; on failure nothing needs undoing.
    [[nodiscard]] util::Result<void> Enter() {
        auto entered = terminal.EnterRawMode();
        active = entered.has_value();
        return entered;
    }

private:
    Terminal& terminal;
    bool active = false;
};

}  // namespace trevlin::platform
