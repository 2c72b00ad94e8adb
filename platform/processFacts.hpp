// Facts about processes, as the engine and discovery need them (the machine's own facts are the
// host's, platform/host.hpp). The Linux
// implementation reads /proc; tests may replace it with a fake.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"
#include "platform/identity.hpp"
#include "platform/kernelNotices.hpp"
#include "platform/openedProgram.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

struct MemoryUsage {
    std::uint64_t Resident = 0;  ///< bytes
    std::uint64_t Virtual = 0;   ///< bytes
};

/// One TCP or UDP endpoint owned by a process.
struct Connection {
    std::int64_t Fd = 0;
    std::uint32_t Family = 0;  ///< 2 (IPv4) or 10 (IPv6)
    std::uint32_t Type = 0;    ///< 1 (stream) or 2 (datagram)
    std::string Status;        ///< "ESTABLISHED", "LISTEN", ...; empty for UDP
    std::string LocalIP;
    std::uint32_t LocalPort = 0;
    std::string RemoteIP;
    std::uint32_t RemotePort = 0;

    bool operator==(const Connection&) const = default;
};

/// A process's memory against the most it may use before the kernel's out-of-memory killer takes
/// it: its memory cgroup's working set against the smallest limit on the way to the root or,
/// when no cgroup limits it, its resident memory against the machine's.
struct LimitedMemory {
    std::uint64_t Used = 0;   ///< bytes counted against Limit
    std::uint64_t Limit = 0;  ///< bytes, never 0
    /// 1 or 2 when a cgroup's limit applies; 0 when none does: Used is then the process's
    /// resident memory (VmRSS) and Limit the machine's total.
    int CgroupVersion = 0;
    /// The process's memory cgroup as the kernel names it ("/kubepods/pod1/c1"); set whenever
    /// CgroupVersion is.
    std::string Cgroup;
    /// The cgroup whose limit is Limit: Cgroup or one of its ancestors.
    std::string LimitCgroup;
    /// The cgroup's usage and inactive file pages in bytes; Used is their difference.
    std::uint64_t Usage = 0;
    std::uint64_t InactiveFile = 0;

    bool operator==(const LimitedMemory&) const = default;
};

/// Where a process stands beside this tool: in a container it has a pid namespace, a mount
/// namespace, or both of its own.
struct NamespaceFacts {
    /// The pid the process has in its own pid namespace; equal to its pid when that namespace
    /// is this tool's.
    std::int32_t NsPid = 0;
    /// Whether the process runs in another pid namespace than this tool.
    bool OtherPidNamespace = false;
    /// Whether the process sees another file system tree than this tool (another mount
    /// namespace): its files are then reached only through OpenRootView. False when that cannot
    /// be told, as for another user's process without the right to look.
    bool OtherMountNamespace = false;
    /// Whether, in that other tree, its /tmp is another directory than this tool's (a private
    /// temporary directory, a container's). False when it cannot be told.
    bool OtherTmp = false;

    bool operator==(const NamespaceFacts&) const = default;
};

/// One thread of a process and the processor time it has used so far.
struct ThreadTime {
    std::int32_t Tid = 0;
    /// The thread's name as the kernel keeps it (at most 15 bytes), as the thread set it: not
    /// escaped.
    std::string Name;
    /// User plus system time, in nanoseconds where the kernel counts them, else in clock ticks.
    std::chrono::nanoseconds Cpu{0};

    bool operator==(const ThreadTime&) const = default;
};

/// How often a process's cgroup was held back by its CPU quota, as counted since the cgroup was
/// made.
struct CpuThrottling {
    /// 1 or 2: the hierarchy of the cpu controller; 0 when none is mounted here, or the process's
    /// v2 cgroup has no cpu controller (nothing can throttle it, the counts are then 0).
    int CgroupVersion = 0;
    /// The process's cpu cgroup as the kernel names it; set whenever CgroupVersion is.
    std::string Cgroup;
    /// Whether the cgroup has a quota of its own (v1 cpu.cfs_quota_us, v2 cpu.max).
    bool Quota = false;
    std::uint64_t Periods = 0;    ///< nr_periods: scheduler periods with runnable threads
    std::uint64_t Throttled = 0;  ///< nr_throttled: of those, the ones the quota ran out in
    std::chrono::nanoseconds ThrottledTime{0};  ///< the time its threads were held back

    bool operator==(const CpuThrottling&) const = default;
};

/// The performance-data file of one Java runtime, open for reading for as long as the handle lives.
/// Bound to the process it was opened for: once that process has ended, reads fail, also when
/// its pid is reused.
class PerfDataFile {
public:
    virtual ~PerfDataFile() = default;
    /// Returns the file's bytes as they are now: a view into the handle's buffer, valid until the
    /// next Read. Fails when the process has ended or the file cannot be read. Blocks on one read
    /// of a small file.
    [[nodiscard]] virtual util::Result<std::string_view> Read() = 0;
    /// Returns where the file was found, for messages.
    [[nodiscard]] virtual const std::string& Path() const = 0;
};

/// Process facts. Every query looks afresh; a process that vanished is an ordinary
/// error result, never a crash. Blocking reads of small kernel files only.
class ProcessFacts {
public:
    virtual ~ProcessFacts() = default;

    /// Returns every process id on the machine in ascending order.
    [[nodiscard]] virtual util::Result<std::vector<std::int32_t>> ListPids() = 0;
    /// Returns the argument words joined by single spaces.
    [[nodiscard]] virtual util::Result<std::string> CommandLine(std::int32_t pid) = 0;
    /// Returns the path of the process's executable.
    [[nodiscard]] virtual util::Result<std::string> ExecutablePath(std::int32_t pid) = 0;
    [[nodiscard]] virtual util::Result<MemoryUsage> Memory(std::int32_t pid) = 0;
    [[nodiscard]] virtual util::Result<std::int32_t> ThreadCount(std::int32_t pid) = 0;
    /// Returns the user name owning the process (the numeric id as text when it has no name).
    [[nodiscard]] virtual util::Result<std::string> Owner(std::int32_t pid) = 0;
    /// Returns when the process started, in the system's own units: a process that later gets the
    /// same pid has another start time. Fails when the process has ended, also when it is a
    /// zombie that its parent has not yet waited for.
    [[nodiscard]] virtual util::Result<std::uint64_t> StartTime(std::int32_t pid) = 0;
    /// Returns the identity the process runs with: its real user and group and its supplementary
    /// groups, the user being the one Owner names.
    [[nodiscard]] virtual util::Result<UserIdentity> Identity(std::int32_t pid) = 0;
    /// Returns the user plus system CPU time the process has used.
    [[nodiscard]] virtual util::Result<std::chrono::nanoseconds> CpuTime(std::int32_t pid) = 0;
    /// Returns each thread of the process with the processor time it has used, in no particular
    /// order. A thread that ends while they are read is left out; fails only when the process
    /// itself cannot be read.
    [[nodiscard]] virtual util::Result<std::vector<ThreadTime>> ThreadTimes(std::int32_t pid) = 0;
    /// Returns the throttling counts of the process's cpu cgroup (CpuThrottling).
    [[nodiscard]] virtual util::Result<CpuThrottling> CpuThrottle(std::int32_t pid) = 0;
    /// Returns the TCP and UDP endpoints, IPv4 and IPv6, owned by the process. A process that
    /// has ended owns none.
    [[nodiscard]] virtual util::Result<std::vector<Connection>> Connections(std::int32_t pid) = 0;

    /// Returns the number of descriptors the process holds open.
    [[nodiscard]] virtual util::Result<std::int64_t> DescriptorCount(std::int32_t pid) = 0;
    /// Returns the process's memory against the limit the kernel enforces on it (LimitedMemory).
    [[nodiscard]] virtual util::Result<LimitedMemory> MemoryAgainstLimit(std::int32_t pid) = 0;

    /// Opens the performance-data file that the Java runtime pid publishes, looked up in the
    /// process's own view of the file system (so also inside a container). Fails, saying why,
    /// when there is none (the runtime publishes no counters, or is no such runtime), when it is
    /// not a regular file of the process's user of a sane size, or when it cannot be opened.
    [[nodiscard]] virtual util::Result<std::unique_ptr<PerfDataFile>> OpenPerfData(
        std::int32_t pid) = 0;

    /// Returns the process's cgroup as the service manager placed it ("/system.slice/app.service"):
    /// its path in the cgroup v2 hierarchy, or in the v1 "name=systemd" one when the v2 path is
    /// the root or missing. The kernel writes it and only root may move a process into a
    /// service's cgroup. Fails when it cannot be read; this default, for facts that know no
    /// cgroups, always fails.
    [[nodiscard]] virtual util::Result<std::string> ServiceCgroup(std::int32_t pid);

    /// Returns the process's namespace pid and whether its pid and mount namespaces differ from
    /// this tool's. Fails when the process has ended.
    [[nodiscard]] virtual util::Result<NamespaceFacts> Namespaces(std::int32_t pid) = 0;
    /// Opens the file system tree as the process sees it, for a process in another mount
    /// namespace. The view stays on that tree while it lives, also after the process has ended.
    /// Fails when the process has ended or this tool may not look into it.
    [[nodiscard]] virtual util::Result<std::unique_ptr<FileView>> OpenRootView(
        std::int32_t pid) = 0;

    /// Opens the file that word, the first word of the process's command line, named when the
    /// process was started, resolved as it was then: a path with a "/" against the process's own
    /// working directory (an absolute one as it is), a bare name on the PATH of the process's own
    /// environment. Succeeds only when that file is the process's executable (same device and
    /// inode), which then can be started without being looked up again; fails saying why
    /// otherwise (not found as the process would find it, another file, the process ended).
    [[nodiscard]] virtual util::Result<std::shared_ptr<const OpenedProgram>> OpenOwnProgram(
        std::int32_t pid, const std::string& word) = 0;

    /// Opens a notice that turns ready when process pid, which started at startTime, ends (also
    /// a process that is not this tool's child). Fails when the process has ended already or the
    /// kernel offers no such notice. By default there is none.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Notice>> NoticeEnd(
        std::int32_t /*pid*/, std::uint64_t /*startTime*/) {
        return util::Fail("the kernel gives no notice of a process's end here");
    }
    /// Opens a notice that turns ready when the memory of the group that limits pid crosses
    /// percent of the limit (either way), or comes near its limit; the group's usage counts its
    /// page cache, so the caller reads the working set when it fires. Fails saying why the
    /// kernel gives no such notice (no limit, no permission, no interface for it).
    [[nodiscard]] virtual util::Result<std::unique_ptr<Notice>> NoticeMemoryLevel(
        std::int32_t /*pid*/, std::int64_t /*percent*/) {
        return util::Fail("the kernel gives no memory notices here");
    }
    /// Opens a notice that turns ready when the tasks of pid's memory pressure source (as
    /// PressureOf finds it) stall for memory more than percent of a window. Fails saying why not.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Notice>> NoticePressure(
        std::int32_t /*pid*/, std::int64_t /*percent*/) {
        return util::Fail("the kernel gives no pressure notices here");
    }
    /// Starts hearing how processes end (root only). Fails saying why it cannot.
    [[nodiscard]] virtual util::Result<std::unique_ptr<ExitRecorder>> RecordExits() {
        return util::Fail("the kernel does not tell how processes end here");
    }
    /// Opens the kernel's log at its end (root only), to read what it says from now on.
    [[nodiscard]] virtual util::Result<std::unique_ptr<KernelLog>> OpenKernelLog() {
        return util::Fail("the kernel's log cannot be read here");
    }
    /// Takes hold of the memory group that limits pid. Fails when no group limits it.
    [[nodiscard]] virtual util::Result<std::unique_ptr<GroupRecord>> HoldMemoryGroup(
        std::int32_t /*pid*/) {
        return util::Fail("no memory group figures here");
    }
    /// Returns the memory stalls of pid's tasks: its v2 group's when it has one with the figures,
    /// else the machine's.
    [[nodiscard]] virtual util::Result<MemoryPressure> PressureOf(std::int32_t /*pid*/) {
        return util::Fail("no memory pressure figures here");
    }
    /// Returns the working directory of pid.
    [[nodiscard]] virtual util::Result<std::string> WorkingDirectory(std::int32_t /*pid*/) {
        return util::Fail("no working directory here");
    }
    /// Returns at most maxBytes of the regular file at path (a link at its end is not followed),
    /// with its owner and its whole size in Size. Fails naming the path and the reason.
    [[nodiscard]] virtual util::Result<FileGlance> GlanceAtFile(const std::string& path,
                                                                std::size_t /*maxBytes*/) {
        return util::Fail("reading " + path + " failed: no files here");
    }
    /// Returns when the process started, in nanoseconds since the epoch, never later than it did
    /// (the boot time and the start are each rounded down). By default it is not known.
    [[nodiscard]] virtual util::Result<std::int64_t> StartedNanos(std::int32_t pid) {
        return util::Fail(fmt::format("the start of process {} is not known", pid));
    }
    /// Returns the user id of user, a name of the user database or a decimal user id. Fails with
    /// "no user <user>" when there is none. By default only a decimal user id is known.
    [[nodiscard]] virtual util::Result<std::uint32_t> UserId(const std::string& user) {
        std::uint32_t uid = 0;
        const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
        if (user.empty() || error != std::errc() || end != user.data() + user.size()) {
            return util::Fail(fmt::format("no user {}", user));
        }
        return uid;
    }

    /// Returns the user name this tool runs as, in the same form as Owner.
    [[nodiscard]] virtual util::Result<std::string> CurrentUser() = 0;
    /// Returns whether this tool runs as the superuser (effective user id 0), which may read any
    /// process's facts and files.
    [[nodiscard]] virtual bool Superuser() = 0;
};

}  // namespace trevlin::platform
