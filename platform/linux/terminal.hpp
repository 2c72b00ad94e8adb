// The terminal on standard input, driven through termios.
#pragma once

#include <termios.h>

#include <csignal>
#include <optional>

#include "platform/terminal.hpp"

namespace trevlin::platform {

/// Reads keys from standard input and draws on standard output (on standard error when only that
/// one is a terminal). While raw mode is on, SIGINT, SIGTERM and SIGHUP are blocked and taken
/// through a signalfd by Read, which restores the terminal and then lets the signal take its
/// default action; signals that arrive outside Read wait until raw mode is left, when the settings
/// are already back. The destructor leaves raw mode.
class LinuxTerminal final : public Terminal {
public:
    LinuxTerminal();
    ~LinuxTerminal() override;
    LinuxTerminal(const LinuxTerminal&) = delete;
    LinuxTerminal& operator=(const LinuxTerminal&) = delete;

    bool IsTerminal() override;
    util::Result<void> EnterRawMode() override;
    void LeaveRawMode() override;
    util::Result<std::string> Read() override;
    void Write(std::string_view text) override;
    int Width() override;

private:
    int outputFd;
    std::optional<termios> saved;  ///< the settings to restore; present while raw mode is on
    sigset_t savedMask{};
    int signalFd = -1;
};

}  // namespace trevlin::platform
