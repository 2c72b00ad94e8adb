// The CPU quota's hold on a process: the throttling counts of its cpu cgroup (v1 cpu controller or
// v2), and whether the cgroup has a quota at all. The parsers are pure functions over the files'
// text; ReadCpuThrottling reads below root directories it is given, as ReadLimitedMemory does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// The counts of a cpu.stat file. v1 gives throttled_time in nanoseconds, v2 throttled_usec in
/// microseconds; ThrottledNanos holds either, converted.
struct CpuStatFields {
    std::optional<std::uint64_t> Periods;         ///< nr_periods
    std::optional<std::uint64_t> Throttled;       ///< nr_throttled
    std::optional<std::uint64_t> ThrottledNanos;  ///< throttled_time, or throttled_usec x 1000

    bool operator==(const CpuStatFields&) const = default;
};

/// Parses the "key value" lines of cpu.stat; unknown and malformed lines are skipped, and a
/// value that cannot be held in nanoseconds is left out.
[[nodiscard]] CpuStatFields ParseCpuStat(std::string_view text);

/// Returns whether a quota file sets a quota: v1 cpu.cfs_quota_us holds -1 for none or the
/// microseconds per period; v2 cpu.max holds "max <period>" or "<quota> <period>". Fails on
/// anything else.
[[nodiscard]] util::Result<bool> ParseCpuQuota(std::string_view text, int version);

/// Reads "<procRoot>/<pid>/cgroup" and "<procRoot>/self/mountinfo", then cpu.stat and the quota
/// file of the process's cgroup in the cpu controller's hierarchy below fsRoot. Without such a
/// hierarchy, or in a v2 cgroup without the cpu controller (no nr_periods in its cpu.stat),
/// returns CgroupVersion 0 and zero counts. Fails naming the file that cannot be read or makes
/// no sense, and when the process's cgroup lies outside what the mount shows.
[[nodiscard]] util::Result<CpuThrottling> ReadCpuThrottling(const std::string& procRoot,
                                                            const std::string& fsRoot,
                                                            std::int32_t pid);

}  // namespace trevlin::platform
