// A process's memory against the limit the kernel enforces on it: the memory cgroup the process is
// in (cgroup v1, v2 or a mix of both), its working set and the smallest limit on the way to the
// hierarchy's root; without any limit, the process's resident memory against the machine's. The
// parsers are pure functions over the files' text; ReadLimitedMemory reads the files below root
// directories it is given, so tests can lay out whole trees of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// One line of /proc/<pid>/cgroup: "4:memory:/a/b" (v1) or "0::/a/b" (v2).
struct CgroupMembership {
    std::string Id;
    std::vector<std::string> Controllers;  ///< empty for the v2 line; "name=..." kept as is
    std::string Path;                      ///< as the kernel prints it, from the hierarchy's root

    bool operator==(const CgroupMembership&) const = default;
};

/// Parses /proc/<pid>/cgroup; a line without two colons is skipped.
[[nodiscard]] std::vector<CgroupMembership> ParseProcCgroup(std::string_view text);

/// Returns the cgroup a service manager placed a process in, from its /proc/<pid>/cgroup lines:
/// the v2 line's path unless it is "/" (a hybrid host whose unified tree is not used), else the
/// "name=systemd" v1 line's path; empty when neither gives one.
[[nodiscard]] std::string ServiceCgroupPath(const std::vector<CgroupMembership>& lines);

/// One cgroup file system mounted here, from a line of /proc/self/mountinfo.
struct CgroupMount {
    std::string Root;                  ///< the hierarchy's directory that the mount shows
    std::string MountPoint;            ///< where it is mounted, escapes decoded
    int Version = 0;                   ///< 1 for "cgroup", 2 for "cgroup2"
    std::vector<std::string> Options;  ///< the super options (v1: the controllers, "rw", ...)

    bool operator==(const CgroupMount&) const = default;
};

/// Returns the cgroup and cgroup2 mounts of a mountinfo text, in its order; other mounts and
/// malformed lines are skipped. Octal escapes ("\040" for a blank) in paths are decoded.
[[nodiscard]] std::vector<CgroupMount> ParseCgroupMounts(std::string_view mountinfo);

/// Where a process's cgroup of one controller is found here.
struct CgroupPlace {
    int Version = 0;        ///< 1 or 2
    std::string Cgroup;     ///< the process's cgroup, as the kernel names it
    std::string Directory;  ///< where its files are here
    std::string MountRoot;  ///< the cgroup that the mount point shows

    bool operator==(const CgroupPlace&) const = default;
};

/// Finds the hierarchy of controller ("memory", "cpu"): the v1 one that lists it, else the v2
/// one, and the process's directory in it, from the process's cgroup lines and this machine's
/// mounts (mount points joined to fsRoot). Nothing when no such hierarchy is mounted here. Fails,
/// naming cgroupLabel, when the process's cgroup lies outside what the mount shows.
[[nodiscard]] util::Result<std::optional<CgroupPlace>> FindCgroupPlace(
    const std::vector<CgroupMembership>& lines, const std::vector<CgroupMount>& mounts,
    const std::string& fsRoot, const std::string& cgroupLabel, std::string_view controller);

/// Reads the kernel file name below the directory handle dir (AT_FDCWD: name is a path), up to a
/// bound that only stops a runaway; errors name label.
[[nodiscard]] util::Result<std::string> ReadCgroupFile(int dir, const std::string& name,
                                                       const std::string& label);

/// Returns the value of key in a "key value" file (memory.stat), or nothing when it is missing
/// or no number.
[[nodiscard]] std::optional<std::uint64_t> StatValue(std::string_view text, std::string_view key);

/// Returns a memory limit file's value in bytes: a number, or nothing for v2's "max". Fails on
/// anything else.
[[nodiscard]] util::Result<std::optional<std::uint64_t>> ParseMemoryLimit(std::string_view text);

/// Returns MemTotal of /proc/meminfo in bytes, or nothing.
[[nodiscard]] std::optional<std::uint64_t> MemTotalBytes(std::string_view meminfo);

/// Measures process pid, reading "<procRoot>/<pid>/cgroup", "<procRoot>/self/mountinfo",
/// "<procRoot>/meminfo" and "<procRoot>/<pid>/status", and the cgroup files below fsRoot joined
/// with each mount point ("" on a real system, where procRoot is "/proc").
///
/// The memory controller's hierarchy is the v1 one that lists "memory", else the v2 one. Used is
/// the process's cgroup's working set (v2: memory.current minus inactive_file of memory.stat; v1:
/// memory.usage_in_bytes minus total_inactive_file, never below 0), Limit the smallest limit from
/// that cgroup up to the mount's root (v2 memory.max, v1 memory.limit_in_bytes). A limit at or
/// above the machine's total counts as none; without a limit, or without a memory hierarchy
/// mounted here, or in a v2 cgroup without the memory controller, Used is VmRSS and Limit the
/// machine's total. Fails, naming the file, when a file that should be there cannot be read or
/// makes no sense, and when the process's cgroup lies outside what the mount shows.
[[nodiscard]] util::Result<LimitedMemory> ReadLimitedMemory(const std::string& procRoot,
                                                            const std::string& fsRoot,
                                                            std::int32_t pid);

/// Where the memory group of a process keeps its files.
struct MemoryGroupPlace {
    int Version = 0;        ///< 1 or 2
    std::string Group;      ///< as the kernel names it
    std::string Directory;  ///< its directory here
};

/// Finds the group of pid in the hierarchy that holds the memory controller (as
/// ReadLimitedMemory does), or nothing when none is mounted here. Fails as ReadLimitedMemory does.
[[nodiscard]] util::Result<std::optional<MemoryGroupPlace>> FindMemoryGroup(
    const std::string& procRoot, const std::string& fsRoot, std::int32_t pid);

/// Finds the group of pid in the v2 hierarchy (its "0::" line), whatever controllers it holds,
/// or nothing when the process has no such line or no v2 hierarchy is mounted here.
[[nodiscard]] util::Result<std::optional<MemoryGroupPlace>> FindUnifiedGroup(
    const std::string& procRoot, const std::string& fsRoot, std::int32_t pid);

}  // namespace trevlin::platform
