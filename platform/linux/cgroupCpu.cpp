// The cpu cgroup reader: the controller's hierarchy, the cgroup's cpu.stat and its quota.
#include "platform/linux/cgroupCpu.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/processFacts.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

template <typename T>
std::optional<T> number(std::string_view text) {
    T value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

CpuStatFields ParseCpuStat(std::string_view text) {
    CpuStatFields out;
    for (const auto& line : util::Split(text, "\n")) {
        const auto words = util::SplitWhitespace(line);
        if (words.size() != 2) {
            continue;
        }
        const auto value = number<std::uint64_t>(words[1]);
        if (!value) {
            continue;
        }
        if (words[0] == "nr_periods") {
            out.Periods = *value;
        } else if (words[0] == "nr_throttled") {
            out.Throttled = *value;
        } else if (words[0] == "throttled_time") {
            if (*value <= static_cast<std::uint64_t>(INT64_MAX)) {
                out.ThrottledNanos = *value;
            }
        } else if (words[0] == "throttled_usec") {
            if (*value <= static_cast<std::uint64_t>(INT64_MAX) / 1000) {
                out.ThrottledNanos = *value * 1000;
            }
        }
    }
    return out;
}

util::Result<bool> ParseCpuQuota(std::string_view text, int version) {
    const auto words = util::SplitWhitespace(util::Trim(text));
    if (version == 1 && words.size() == 1) {
        if (words[0] == "-1") {
            return false;
        }
        if (number<std::uint64_t>(words[0])) {
            return true;
        }
    }
    if (version == 2 && words.size() == 2 && number<std::uint64_t>(words[1])) {
        if (words[0] == "max") {
            return false;
        }
        if (number<std::uint64_t>(words[0])) {
            return true;
        }
    }
    return util::Fail(fmt::format("{} is no cpu quota", util::Quote(util::Trim(text))));
}

util::Result<CpuThrottling> ReadCpuThrottling(const std::string& procRoot,
                                              const std::string& fsRoot, std::int32_t pid) {
    const std::string where = fmt::format("{}/{}", procRoot, pid);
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
    const CpuStatFields fields = stat ? ParseCpuStat(*stat) : CpuStatFields{};
    // A v2 cgroup without the cpu controller counts no periods: nothing throttles it.
    if (p.Version == 2 && !fields.Periods) {
        return out;
    }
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
    out.ThrottledTime =
        std::chrono::nanoseconds(static_cast<std::int64_t>(fields.ThrottledNanos.value_or(0)));
    return out;
}

util::Result<CpuThrottling> LinuxProcessFacts::CpuThrottle(std::int32_t pid) {
    return ReadCpuThrottling(root, fileSystemRoot, pid);
}

}  // namespace trevlin::platform
