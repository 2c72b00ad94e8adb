// The sample runtime in a container the test makes itself: new mount and pid namespaces
// (unshare), a private /tmp, and the fixture home, the JDK and the classes bind-mounted under a
// directory that exists only inside. Needs root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/result.hpp"

namespace trevlin::test {

struct ContainedRuntimeOptions {
    /// The knobs of the runtime; Home, Java and RunAsId are not used.
    SampleRuntimeOptions Runtime;
    /// When not empty, the JDK's release file as the container sees it holds this text instead
    /// of the JDK's own.
    std::string Release;
    /// Only a mount namespace of its own with a private /tmp, in this machine's pid namespace and
    /// file tree otherwise, as a service with a private temporary directory runs: the home, the
    /// JDK and the pid are this machine's (Release is not used).
    bool PrivateTmpOnly = false;
};

/// One running contained runtime. Move-only; the destructor kills the runtime, which is the pid
/// namespace's first process, so the kernel ends everything in the namespace with it, and reaps
/// the unshare process: a test that starts one always ends it, also when an assertion fails.
class ContainedRuntime {
public:
    /// Returns why this machine cannot make the container (not root, no unshare, namespaces
    /// refused), or nothing when it can. Runs one short unshare.
    [[nodiscard]] static util::Result<void> Available();

    /// Starts the runtime and blocks until it reports ready (generous deadline). Fails, with the
    /// output of unshare and of the runtime, when it ends early or is not ready in time; nothing
    /// is left running then.
    [[nodiscard]] static util::Result<ContainedRuntime> Start(
        const ContainedRuntimeOptions& options = {});

    ContainedRuntime(ContainedRuntime&& other) noexcept;
    ContainedRuntime& operator=(ContainedRuntime&&) = delete;
    ContainedRuntime(const ContainedRuntime&) = delete;
    ContainedRuntime& operator=(const ContainedRuntime&) = delete;
    ~ContainedRuntime();

    /// The runtime's pid as this machine numbers it.
    [[nodiscard]] std::int32_t Pid() const { return javaPid; }
    /// The directory, absent on this machine, under which the container holds its files.
    [[nodiscard]] const std::string& Root() const { return root; }
    /// The runtime home as the container names it.
    [[nodiscard]] std::string Home() const {
        return privateTmpOnly ? SampleRuntimeHome() : root + "/varn";
    }
    /// The JDK home as the container names it.
    [[nodiscard]] std::string Jdk() const;
    /// What unshare and the runtime have written so far.
    [[nodiscard]] std::string Output() const;

    /// Kills the runtime and with it the namespace, and reaps unshare. A second call does nothing.
    void Stop();

private:
    ContainedRuntime() = default;

    std::int32_t unsharePid = 0;
    std::int32_t javaPid = 0;
    std::string root;
    bool privateTmpOnly = false;
    std::unique_ptr<TempDir> state;  ///< script, logs and ready file, bind-mounted inside
};

}  // namespace trevlin::test
