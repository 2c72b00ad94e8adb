// The script trigger: runs a command line at every check and fires when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/commandRunner.hpp"
#include "processlocator/varnProcess.hpp"
#include "watcher/triggers/trigger.hpp"

namespace trevlin::watcher::triggers {

/// Fires when the command line cannot start or ends with a non-zero status, or runs past its time
/// limit (then its process group is ended and a warning logged). Runs the command synchronously
/// through the given runner; its output is logged at debug level, the first 64 KiB of it. Without
/// a watched process it never runs the command and never fires. Once prepared by the watcher, the
/// command gets the watch's context in its environment (ContextEnvironment, no firing).
class ScriptTrigger final : public Trigger {
public:
    /// The runner and the process record (which may be null) must outlive the trigger.
    ScriptTrigger(platform::CommandRunner& runner, std::string script, std::string workDir,
                  const processlocator::VarnProcess* varnProcess);

    [[nodiscard]] bool IsTriggered() override;
    /// Returns "script=" and the command line as written.
    [[nodiscard]] std::string ToArg() const override;
    /// Returns "When script (<script>) return code != 0 ", placeholders not replaced.
    [[nodiscard]] std::string ToString() const override;
    /// Fails, naming the reason, when the command's program cannot be found or executed; keeps
    /// context for the environment of every later run.
    [[nodiscard]] util::Result<void> Prepare(const WatchContext& context) override;
    /// Returns how the last run ended: "exit 3", "signal 9", "timed out" or "not started".
    [[nodiscard]] std::optional<Reading> LastReading() const override { return last; }

    std::string Script;   ///< may hold "<PID>" and "<WORKDIR>"
    std::string WorkDir;  ///< put in place of "<WORKDIR>"
    const processlocator::VarnProcess* VarnProcess;
    /// The longest one run may take; zero means no limit.
    std::chrono::seconds TimeLimit{0};

private:
    [[nodiscard]] std::vector<std::string> words() const;

    platform::CommandRunner& runner;
    const WatchContext* context = nullptr;
    std::optional<Reading> last;
};

}  // namespace trevlin::watcher::triggers
