// A program that runs in the background while a test acts on it: the test watches its output
// grow, signals it and waits for it. Its output goes to files, so nothing blocks on a full pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"
#include "util/result.hpp"

namespace trevlin::test {

/// One background child in a process group of its own. Move-only; the destructor kills the whole
/// group and reaps the child, so a test that starts one always ends it, also when an assertion
/// fails.
class BackgroundProgram {
public:
    /// Starts program (a path, or a bare name looked up on PATH) with args (argument zero
    /// excluded), its standard input empty. Uses Env, Unset and WorkDir of options.
    [[nodiscard]] static util::Result<BackgroundProgram> Start(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const RunOptions& options = {});
    /// Starts the built trevlin binary.
    [[nodiscard]] static util::Result<BackgroundProgram> StartTrevlin(
        const std::vector<std::string>& args, const RunOptions& options = {});

    BackgroundProgram(BackgroundProgram&& other) noexcept;
    BackgroundProgram& operator=(BackgroundProgram&&) = delete;
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    ~BackgroundProgram();

    [[nodiscard]] std::int32_t Pid() const { return pid; }
    /// What the child has written to standard output and standard error so far.
    [[nodiscard]] std::string Out() const;
    [[nodiscard]] std::string Err() const;

    /// Polls until standard error (colours removed) holds text (at least times times), or the
    /// child has ended, or the deadline has passed; returns whether the text is there.
    bool WaitForErr(std::string_view text,
                    std::chrono::seconds deadline = std::chrono::seconds(90));
    bool WaitForErr(std::string_view text, std::size_t times,
                    std::chrono::seconds deadline = std::chrono::seconds(90));

    /// Sends sig to the child alone (not to its group).
    void Signal(int sig) const;

    /// Waits for the child to end and returns its status and output; after the deadline the group
    /// is killed and the result marked TimedOut.
    RunResult Wait(std::chrono::seconds deadline = std::chrono::seconds(90));

private:
    BackgroundProgram() = default;

    std::int32_t pid = 0;
    bool reaped = false;
    int waitStatus = 0;
    std::unique_ptr<TempDir> dir;  ///< holds the output files
};

/// Polls until path exists or the deadline passes; returns whether it exists.
bool WaitForFile(const std::string& path, std::chrono::seconds deadline = std::chrono::seconds(90));

/// Returns the ids of the live processes whose parent is pid (zombies included).
[[nodiscard]] std::vector<std::int32_t> ChildrenOf(std::int32_t pid);

}  // namespace trevlin::test
