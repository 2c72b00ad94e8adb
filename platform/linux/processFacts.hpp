// The Linux process facts: /proc readers behind platform::ProcessFacts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/processFacts.hpp"

namespace trevlin::platform {

class ConnectionReader;

/// Reads the proc file system mounted at procRoot ("/proc" on a normal system; tests point it at
/// a directory of their own, and fsRoot at the tree below which the cgroup file systems' mount
/// points are). Each query opens the process's directory once and reads its files
/// through that handle, so a query never mixes two processes that reused one pid. A process that
/// is gone, or that ends during a read, gives an ordinary error and logs nothing. The processor
/// count is taken once, at construction.
class LinuxProcessFacts final : public ProcessFacts {
public:
    explicit LinuxProcessFacts(std::string procRoot = "/proc", std::string fsRoot = "");

    [[nodiscard]] util::Result<std::vector<std::int32_t>> ListPids() override;
    /// Returns the argument words joined by single spaces, bytes kept as they are; empty for a
    /// kernel thread or a zombie.
    [[nodiscard]] util::Result<std::string> CommandLine(std::int32_t pid) override;
    /// Returns the target of the exe link; fails for another user's process without the right.
    [[nodiscard]] util::Result<std::string> ExecutablePath(std::int32_t pid) override;
    /// Resolves word through the process's cwd link and the PATH of its environ file, opens the
    /// first candidate that is a regular file with an execute bit (O_PATH) and compares it with
    /// the exe link's file.
    [[nodiscard]] util::Result<std::shared_ptr<const OpenedProgram>> OpenOwnProgram(
        std::int32_t pid, const std::string& word) override;
    /// Returns VmRSS and VmSize in bytes; a process with no address space has 0 and 0.
    [[nodiscard]] util::Result<MemoryUsage> Memory(std::int32_t pid) override;
    [[nodiscard]] util::Result<std::int32_t> ThreadCount(std::int32_t pid) override;
    /// Returns the user name of the real user id, or the id in decimal when the user database
    /// has no name for it.
    [[nodiscard]] util::Result<std::string> Owner(std::int32_t pid) override;
    /// Returns starttime of the stat file, in clock ticks since boot.
    [[nodiscard]] util::Result<std::uint64_t> StartTime(std::int32_t pid) override;
    /// Reads the Uid, Gid and Groups lines of the status file.
    [[nodiscard]] util::Result<UserIdentity> Identity(std::int32_t pid) override;
    /// Returns utime + stime of the stat file.
    [[nodiscard]] util::Result<std::chrono::nanoseconds> CpuTime(std::int32_t pid) override;
    /// ReadThreadTimes with this object's proc root. Lives in procThreads.cpp.
    [[nodiscard]] util::Result<std::vector<ThreadTime>> ThreadTimes(std::int32_t pid) override;
    /// ReadCpuThrottling with this object's proc root and file-system root. Lives in
    /// cgroupCpu.cpp.
    [[nodiscard]] util::Result<CpuThrottling> CpuThrottle(std::int32_t pid) override;
    /// Reads through one ConnectionReader, kept for the object's life, so that repeated readings
    /// of one process skip reading each descriptor's link while nothing has changed.
    [[nodiscard]] util::Result<std::vector<Connection>> Connections(std::int32_t pid) override;
    /// Counts the entries of "<root>/<pid>/fd". Lives in descriptors.cpp.
    [[nodiscard]] util::Result<std::int64_t> DescriptorCount(std::int32_t pid) override;
    /// ReadLimitedMemory with this object's proc root and file-system root. Lives in
    /// notices.cpp, beside the other memory group facts.
    [[nodiscard]] util::Result<LimitedMemory> MemoryAgainstLimit(std::int32_t pid) override;
    /// Finds "<root>/<pid>/root/tmp/hsperfdata_<user>/<ns pid>" (the ns pid from the last number
    /// of NSpid in status): first in the directory named after the process's effective user,
    /// then in any hsperfdata_ directory owned by that user (a name that exists only inside a
    /// container). No symbolic link is followed below the process's root; each directory on the
    /// way and the file must belong to the process's effective user. Lives in perfDataFile.cpp.
    [[nodiscard]] util::Result<std::unique_ptr<PerfDataFile>> OpenPerfData(
        std::int32_t pid) override;

    /// Takes the namespace pid from the last number of NSpid in status. Compares the process's
    /// ns/pid and ns/mnt with this process's ("<root>/self/ns/..."); when the pid namespace
    /// cannot be compared, a namespace pid other than the pid still tells it apart, and a mount
    /// namespace that cannot be compared counts as this tool's.
    [[nodiscard]] util::Result<NamespaceFacts> Namespaces(std::int32_t pid) override;
    /// Reads "<root>/<pid>/cgroup" (ServiceCgroupPath).
    [[nodiscard]] util::Result<std::string> ServiceCgroup(std::int32_t pid) override;
    /// Opens "<root>/<pid>/root" and resolves every path of the view inside it (openat2 with
    /// RESOLVE_IN_ROOT and RESOLVE_NO_MAGICLINKS; where openat2 answers ENOSYS, WalkInRoot with
    /// the same guarantees). Lives in processRoot.cpp.
    [[nodiscard]] util::Result<std::unique_ptr<FileView>> OpenRootView(std::int32_t pid) override;

    /// Returns the name of this process's real user id, by the rule of Owner.
    [[nodiscard]] util::Result<std::int64_t> StartedNanos(std::int32_t pid) override;
    [[nodiscard]] util::Result<std::uint32_t> UserId(const std::string& user) override;
    [[nodiscard]] util::Result<std::string> CurrentUser() override;
    /// Returns whether the effective user id is 0.
    [[nodiscard]] bool Superuser() override;

    /// The kernel notices and end facts of a watch. Live in notices.cpp.
    /// pidfd_open, checked against startTime after opening.
    [[nodiscard]] util::Result<std::unique_ptr<Notice>> NoticeEnd(std::int32_t pid,
                                                                  std::uint64_t startTime) override;
    /// v1: a usage threshold (eventfd through cgroup.event_control); v2: memory.events.
    [[nodiscard]] util::Result<std::unique_ptr<Notice>> NoticeMemoryLevel(
        std::int32_t pid, std::int64_t percent) override;
    /// A PSI trigger on the file PressureOf reads: a 1 s window, 2 s when the kernel refuses it.
    [[nodiscard]] util::Result<std::unique_ptr<Notice>> NoticePressure(
        std::int32_t pid, std::int64_t percent) override;
    /// The process events connector.
    [[nodiscard]] util::Result<std::unique_ptr<ExitRecorder>> RecordExits() override;
    /// /dev/kmsg from its end.
    [[nodiscard]] util::Result<std::unique_ptr<KernelLog>> OpenKernelLog() override;
    [[nodiscard]] util::Result<std::unique_ptr<GroupRecord>> HoldMemoryGroup(
        std::int32_t pid) override;
    [[nodiscard]] util::Result<MemoryPressure> PressureOf(std::int32_t pid) override;
    [[nodiscard]] util::Result<std::string> WorkingDirectory(std::int32_t pid) override;
    [[nodiscard]] util::Result<FileGlance> GlanceAtFile(const std::string& path,
                                                        std::size_t maxBytes) override;

    /// Returns the proc root this object reads.
    [[nodiscard]] const std::string& ProcRoot() const { return root; }

private:
    std::string root;
    std::string fileSystemRoot;
    /// Remembers which sockets the watched process held (procConnections.hpp).
    std::shared_ptr<ConnectionReader> connectionReader;
};

/// Returns the name of a user id, or the id in decimal when the user database has no name.
[[nodiscard]] std::string UserName(std::uint32_t uid);

}  // namespace trevlin::platform
