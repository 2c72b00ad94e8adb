// Runs a program (or a function in a forked child) on a fresh pseudo-terminal, as an operator at
// a terminal would: send keys, wait for text on the screen with a deadline, collect the exit
// status. The child is its own session with the terminal as its controlling terminal. The helper
// keeps the terminal's own side open too, so a test can read the settings the child left behind.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace trevlin::test {

struct PtyOptions {
    unsigned short Columns = 80;
    unsigned short Rows = 24;
    std::vector<std::string> ExtraEnv;  ///< "NAME=value" entries added to the test's environment
    std::string WorkDir;                ///< empty: the test's current directory
};

class PtyProcess {
public:
    /// Starts argv[0] (a path) with the arguments on a new terminal. Aborts the test on failure.
    static PtyProcess Spawn(const std::vector<std::string>& argv, const PtyOptions& options = {});
    /// Forks a child on a new terminal that runs body and exits with its result.
    static PtyProcess Fork(const std::function<int()>& body, const PtyOptions& options = {});

    PtyProcess(PtyProcess&& other) noexcept;
    PtyProcess& operator=(PtyProcess&&) = delete;
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    /// Kills a child that still runs, reaps it and closes the terminal.
    ~PtyProcess();

    /// Types the bytes on the terminal's keyboard.
    void Send(std::string_view keys);

    /// Reads output until text appears after the end of the previous match, or the deadline
    /// passes. Returns whether it appeared; a later Expect searches after it.
    bool Expect(std::string_view text, std::chrono::seconds deadline = std::chrono::seconds(60));

    /// Like Expect, for the first match of pattern; returns the whole match and its groups.
    std::optional<std::vector<std::string>> ExpectMatch(
        const std::regex& pattern, std::chrono::seconds deadline = std::chrono::seconds(60));

    /// Waits for the child to end, reading its output meanwhile. Returns its wait status, or
    /// nothing when the deadline passed.
    std::optional<int> Wait(std::chrono::seconds deadline = std::chrono::seconds(60));

    /// Sends a signal to the child.
    void Signal(int signal) const;

    /// Everything the child wrote so far, as the terminal delivered it.
    [[nodiscard]] const std::string& Output() const { return output; }
    /// Output from the end of the last match on.
    [[nodiscard]] std::string Unmatched() const { return output.substr(matched); }

    /// The terminal's current settings, and those it had before the child started.
    [[nodiscard]] termios Settings() const;
    [[nodiscard]] const termios& InitialSettings() const { return initial; }
    [[nodiscard]] pid_t Pid() const { return pid; }

private:
    PtyProcess(int masterFd, int slaveFd, pid_t child, const termios& before)
        : master(masterFd), slave(slaveFd), pid(child), initial(before) {}
    /// Reads what is there, waiting at most until the deadline; false when nothing came.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int master = -1;
    int slave = -1;
    pid_t pid = -1;
    termios initial{};
    std::optional<int> status;
    std::string output;
    std::size_t matched = 0;
};

/// Returns true when the two settings agree in everything a program changes for raw input.
[[nodiscard]] bool SameModes(const termios& a, const termios& b);

}  // namespace trevlin::test
