// The cpu cgroup reader: the controller's hierarchy, the cgroup's cpu.stat and its quota.
#include "platform/linux/cgroupCpu.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/processFacts.hpp"
#include "util/text.hpp"

namespace trevlin::platform {

// Finds a process's cpu cgroup and reports how often and how long its quota has held it back. The
// process's cgroup file and this reader's own mountinfo go through FindCgroupPlace, which yields a
// directory; cpu.stat and then the quota file are read there and handed to ParseCpuStat and
// ParseCpuQuota. The result keeps its defaults until both files have parsed, so each early
// successful return means that no throttling applies. LinuxProcessFacts::CpuThrottle runs this
// with the object's own roots.
util::Result<CpuThrottling> ReadCpuThrottling(const std::string& procRoot,
                                              const std::string& fsRoot, std::int32_t pid) {
    const std::string where = fmt::format("{}/{}", procRoot, pid);
    // Zero and negative numbers name no single process, so they get the error a vanished process
    // would give, before any file is opened.
    if (pid <= 0) {
        return tl::unexpected(util::SystemError("opening", where, ENOENT));
    }
    const auto cgroupText = ReadCgroupFile(AT_FDCWD, where + "/cgroup", where + "/cgroup");
    if (!cgroupText) {
        return tl::unexpected(cgroupText.error());
    }
    const std::string mountinfoPath = procRoot + "/self/mountinfo";
    const auto mountinfo = ReadCgroupFile(AT_FDCWD, mountinfoPath, mountinfoPath);
    if (!mountinfo) {
        return tl::unexpected(mountinfo.error());
    }
    const auto place = FindCgroupPlace(ParseProcCgroup(*cgroupText), ParseCgroupMounts(*mountinfo),
                                       fsRoot, where + "/cgroup", "cpu");
    if (!place) {
        return tl::unexpected(place.error());
    }
    CpuThrottling out;
    // The outer layer held an error, handled above; an empty inner value means there is no cpu
    // hierarchy, which is a success.
    if (!*place) {
        return out;
    }
    const CgroupPlace& p = **place;
    // The cgroup's files through one handle, so that a directory swapped meanwhile cannot mix two
    // cgroups' figures.
    const UniqueFd dir(RetryOnInterrupt(
        [&] { return ::open(p.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir.Valid()) {
        return tl::unexpected(util::SystemError("opening", p.Directory, errno));
    }
    const std::string statPath = p.Directory + "/cpu.stat";
    const auto stat = ReadCgroupFile(dir.Get(), "cpu.stat", statPath);
    // v2's root cgroup has no cpu.stat of throttling, and no quota either.
    if (!stat && !(p.Version == 2 && stat.error().Errno == ENOENT)) {
        return tl::unexpected(stat.error());
    }
    // A cpu.stat whose absence was tolerated above becomes empty fields, which the next check
    // turns into the default result.
    const CpuStatFields fields = stat ? ParseCpuStat(*stat) : CpuStatFields{};
    // A v2 cgroup without the cpu controller counts no periods: nothing throttles it.
    if (p.Version == 2 && !fields.Periods) {
        return out;
    }
    // Reached by v1 lacking either count, or v2 with nr_periods alone; failing keeps a missing
    // count from passing for zero.
    if (!fields.Periods || !fields.Throttled) {
        return util::Fail(fmt::format("{} has no nr_periods or nr_throttled", statPath));
    }
    const char* quotaName = p.Version == 2 ? "cpu.max" : "cpu.cfs_quota_us";
    const std::string quotaPath = p.Directory + "/" + quotaName;
    const auto quotaText = ReadCgroupFile(dir.Get(), quotaName, quotaPath);
    if (!quotaText) {
        return tl::unexpected(quotaText.error());
    }
    const auto quota = ParseCpuQuota(*quotaText, p.Version);
    if (!quota) {
        return tl::unexpected(util::Wrap(quotaPath, quota.error()));
    }
    out.CgroupVersion = p.Version;
    out.Cgroup = p.Cgroup;
    out.Quota = *quota;
    out.Periods = *fields.Periods;
    out.Throttled = *fields.Throttled;
    // The time is optional, unlike the counts: absent or too large, it becomes 0. The cast cannot
    // turn negative, since ParseCpuStat drops values above INT64_MAX.
    out.ThrottledTime =
        std::chrono::nanoseconds(static_cast<std::int64_t>(fields.ThrottledNanos.value_or(0)));
    return out;
}

util::Result<CpuThrottling> LinuxProcessFacts::CpuThrottle(std::int32_t pid) {
    return ReadCpuThrottling(root, fileSystemRoot, pid);
}

}  // namespace trevlin::platform
