// The sample runtime for tests: a real JVM that discovery takes for a Varn Runtime, started with
// knobs (threads, busy threads, heap held, sockets) and always stopped by pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace trevlin::test {

/// What the sample runtime should hold once it reports ready.
struct SampleRuntimeOptions {
    int IdleThreads = 0;  ///< extra parked threads
    int BusyThreads = 0;  ///< threads that keep one processor busy each
    /// When set, one more busy thread with this name (the kernel keeps its first 15 bytes).
    std::string SpinningThread;
    double HeapFraction = 0;  ///< share of the maximum heap kept reachable, 0 to 1
    int Listeners = 0;        ///< TCP listeners on 127.0.0.1
    /// Loopback connections to the first listener; both ends stay in the runtime, so each adds
    /// two established sockets (and implies one listener).
    int Connections = 0;
    /// Of those connections, how many have their client end closed: the accepted end then sits
    /// in CLOSE_WAIT and the closed end no longer belongs to the process.
    int CloseWait = 0;
    int UdpSockets = 0;  ///< UDP sockets bound to 127.0.0.1
    /// Threads that run full collections back to back: most of the wall time goes to pauses.
    int GcPressure = 0;
    /// Classes defined, each in a loader of its own and kept loaded, so metaspace grows; a
    /// collection follows, so the metaspace counters are fresh when the runtime is ready.
    int Classes = 0;
    /// Extra descriptors held open (/dev/null).
    int Files = 0;
    /// Options placed before the main class, after -Dvarn.home (e.g. -XX:+UseG1GC). Java binds
    /// IPv4 addresses to IPv6 sockets unless -Djava.net.preferIPv4Stack=true is among them.
    std::vector<std::string> JavaOptions = {"-Xmx64m"};
    /// The runtime home; empty means the fixture home (version 4.2.2, two applications).
    std::string Home;
    /// The java executable; empty means the java of the JDK that compiled the sample runtime.
    std::string Java;
    /// The user and group id the runtime runs as (supplementary groups dropped); empty: this
    /// process's. Another id needs root.
    std::optional<std::uint32_t> RunAsId;
    /// With RunAsId: the group id the runtime runs as, when it is not RunAsId.
    std::optional<std::uint32_t> RunAsGroup;
    /// The runtime's working directory (where the JDK's attach looks for its trigger file);
    /// empty: this process's.
    std::string WorkingDirectory;
    /// When set, the runtime's pid and a line break are written to this file once it is ready,
    /// as a service writes its pid file: a new file renamed over the old one, so a reader sees
    /// the old pid or the new one, never a part.
    std::string PidFile;
    /// Ways to end once ready, each begun when StartFile exists (when set): native memory touched
    /// at this many MiB a second; a write through a null address (a crash with a crash log); an
    /// exit with this status; the heap filled until an OutOfMemoryError that is not caught.
    std::string StartFile;
    int GrowNativeMiB = 0;
    bool Crash = false;
    std::optional<int> ExitStatus;
    bool FillHeap = false;
    /// When set, the cgroup.procs file of a group the runtime joins before it starts.
    std::string JoinGroupProcs;
};

/// Starts argv (argument zero a path, or a bare name looked up on PATH) in a child that is killed
/// when this process ends, with every signal at its default action, standard input from /dev/null
/// and both output streams appended to logFile; with runAsId as its user and group (supplementary
/// groups dropped; root only) when set, runAsGroup as its group when set, and workingDirectory as
/// its working directory when not empty. When joinGroupProcs is set, the child writes itself into
/// that cgroup.procs file before exec (and ends with status 125 when it cannot). Returns the
/// child's pid; the caller reaps it.
[[nodiscard]] util::Result<std::int32_t> StartTiedChild(
    std::vector<std::string> argv, const std::string& logFile,
    std::optional<std::uint32_t> runAsId = {}, std::optional<std::uint32_t> runAsGroup = {},
    const std::string& workingDirectory = {}, const std::string& joinGroupProcs = {});

/// One running sample runtime. Move-only; the destructor stops it (SIGTERM, SIGKILL after a grace
/// period) and reaps it, so a test that starts one always ends it, also when an assertion fails.
class SampleRuntime {
public:
    /// Starts a runtime and blocks until it reports ready (generous deadline). Fails, with the
    /// runtime's own output in the message, when it exits early or is not ready in time; nothing
    /// is left running then.
    [[nodiscard]] static util::Result<SampleRuntime> Start(
        const SampleRuntimeOptions& options = {});

    SampleRuntime(SampleRuntime&& other) noexcept;
    SampleRuntime& operator=(SampleRuntime&& other) noexcept;
    SampleRuntime(const SampleRuntime&) = delete;
    SampleRuntime& operator=(const SampleRuntime&) = delete;
    ~SampleRuntime();

    [[nodiscard]] std::int32_t Pid() const { return pid; }
    /// The ports of the TCP listeners, in the order they were opened.
    [[nodiscard]] const std::vector<std::uint16_t>& TcpPorts() const { return tcpPorts; }
    [[nodiscard]] const std::vector<std::uint16_t>& UdpPorts() const { return udpPorts; }
    /// The runtime home, as it appears after -Dvarn.home= on the command line.
    [[nodiscard]] const std::string& Home() const { return home; }
    /// The argument words, argument zero (the java path) first.
    [[nodiscard]] const std::vector<std::string>& Args() const { return args; }
    /// The bytes of heap the runtime keeps reachable.
    [[nodiscard]] std::uint64_t HeldBytes() const { return heldBytes; }
    /// What the runtime has written to its standard output and standard error so far.
    [[nodiscard]] std::string Output() const;

    /// Stops the runtime now: SIGTERM, then SIGKILL after a grace period, and reaps it. Returns
    /// the wait status. A second call does nothing and returns the first call's status.
    int Stop();

private:
    SampleRuntime() = default;

    std::int32_t pid = 0;
    int waitStatus = 0;
    std::string dir;  ///< private temporary directory: ready file and output log
    std::string home;
    std::vector<std::string> args;
    std::vector<std::uint16_t> tcpPorts;
    std::vector<std::uint16_t> udpPorts;
    std::uint64_t heldBytes = 0;
};

/// Returns the fixture runtime home in the source tree.
[[nodiscard]] std::string SampleRuntimeHome();

}  // namespace trevlin::test
