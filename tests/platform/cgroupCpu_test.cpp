// The cpu cgroup reader: its parsers on real and odd files, and ReadCpuThrottling on made trees
// (v1, v2, both side by side, no quota, no controller). A real v1 group held to a fifth of a core
// is measured end to end in tests/e2e/watchThreads_test.cpp.
#include "platform/linux/cgroupCpu.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using namespace std::chrono_literals;

// Both versions end in nanoseconds: the v1 throttled_time 7812345678 is kept as it is, while the
// v2 throttled_usec 2500 becomes 2'500'000. A malformed line leaves its field empty and doesn't
// stop the parse, so the last line of the odd case still gives 7 periods. The largest 64-bit
// throttled_usec is dropped too, since a thousand times that value can't fit.
TEST(ParseCpuStat, ReadsTheCountsOfBothVersions) {
    const struct {
        std::string name;
        std::string text;
        // In order: periods, throttled periods, throttled nanoseconds. An empty field means the
        // text gave no usable value, which differs from a count of 0.
        CpuStatFields expected;
    } cases[] = {
        {"v1",
         "nr_periods 120\nnr_throttled 96\nthrottled_time 7812345678\nnr_bursts 0\n"
         "burst_time 0\n",
         {120, 96, 7812345678}},
        {"v2, microseconds",
         "usage_usec 9000\nuser_usec 1\nsystem_usec 2\nnr_periods 50\nnr_throttled 10\n"
         "throttled_usec 2500\n",
         {50, 10, 2'500'000}},
        {"v2 without the controller", "usage_usec 9000\nuser_usec 1\nsystem_usec 2\n", {}},
        {"odd lines skipped",
         "nr_periods\nnr_periods -1\nnr_throttled 1 2\nnr_throttled x\n\n"
         "throttled_usec 18446744073709551615\nnr_periods 7\n",
         {7, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseCpuStat(c.text), c.expected);
    }
}

// The version decides the accepted form: one number for v1, where -1 means no quota, and two
// fields for v2, where max in the first means none. The same "20000 100000" is therefore a quota
// for v2 and refused for v1.
TEST(ParseCpuQuota, TellsAQuotaFromNone) {
    const struct {
        std::string text;
        int version;
        std::optional<bool> quota;  // nothing: refused
    } cases[] = {
        {"-1\n", 1, false},
        {"20000\n", 1, true},
        {"max 100000\n", 2, false},
        {"20000 100000\n", 2, true},
        {"max\n", 2, std::nullopt},
        {"-2\n", 1, std::nullopt},
        {"20000 100000\n", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"\x1b[2J", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto quota = ParseCpuQuota(c.text, c.version);
        // Must stay an ASSERT: once both sides agree, the branches below can dereference the two
        // optionals or read the error.
        ASSERT_EQ(quota.has_value(), c.quota.has_value());
        if (quota) {
            EXPECT_EQ(*quota, *c.quota);
        } else {
            // The text is another user's: shown escaped.
            EXPECT_EQ(quota.error().Message.find('\x1b'), std::string::npos);
        }
    }
}

constexpr std::int32_t pid = 4242;

// What one case puts on disk. A path in files has no leading slash and repeats the mount point
// from mountinfo, so the reader finds it below the made root.
struct Tree {
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;  // path below the tree's root: content
};

// Writes the tree into a fresh directory and reads it back. The cgroup file goes under the pid but
// mountinfo under self, and the directory doubles as the filesystem root, so the host's own
// cgroups play no part.
util::Result<CpuThrottling> readTree(const Tree& tree) {
    test::TempDir dir;
    dir.WriteFile(fmt::format("proc/{}/cgroup", pid), tree.cgroup);
    dir.WriteFile("proc/self/mountinfo", tree.mountinfo);
    for (const auto& [path, content] : tree.files) {
        dir.WriteFile(path, content);
    }
    return ReadCpuThrottling(dir.Path() + "/proc", dir.Path(), pid);
}

// The memory mount comes first, so the cpu hierarchy has to be found by its controller and not by
// position.
const std::string v1Mounts =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "33 31 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
const std::string v2Mounts = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";
// Built from v1Mounts, so it must stay below it: globals in one file are initialized from top to
// bottom.
const std::string mixedMounts =
    v1Mounts + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n";

// The time converts from any coarser chrono unit, so cases can write 300ms for the v1 stat's
// 300000000 ns and 300us for the v2 stat's 300 usec.
CpuThrottling counts(int version, std::string cgroup, bool quota, std::uint64_t periods,
                     std::uint64_t throttled, std::chrono::nanoseconds time) {
    return {version, std::move(cgroup), quota, periods, throttled, time};
}

// In the mixed case the cpu line wins over both the memory line and the v2 "0::/" line. The last
// three cases expect a default CpuThrottling as a success: having no cpu controller to read is not
// an error.
TEST(ReadCpuThrottling, ReadsTheCountsOfTheProcesssCpuCgroup) {
    const std::string v1Dir = "sys/fs/cgroup/cpu,cpuacct/docker/c1/";
    const std::string v2Dir = "sys/fs/cgroup/kubepods/c1/";
    const std::string v1Stat = "nr_periods 10\nnr_throttled 4\nthrottled_time 300000000\n";
    const std::string v2Stat = "usage_usec 5\nnr_periods 10\nnr_throttled 4\nthrottled_usec 300\n";
    struct Case {
        std::string name;
        Tree tree;
        CpuThrottling expected;
    };
    const std::vector<Case> cases = {
        {"v1 with a quota",
         {"4:memory:/other\n3:cpu,cpuacct:/docker/c1\n0::/\n",
          mixedMounts,
          {{v1Dir + "cpu.stat", v1Stat}, {v1Dir + "cpu.cfs_quota_us", "20000\n"}}},
         counts(1, "/docker/c1", true, 10, 4, 300ms)},
        {"v1 without a quota",
         {"3:cpu,cpuacct:/docker/c1\n",
          v1Mounts,
          {{v1Dir + "cpu.stat", v1Stat}, {v1Dir + "cpu.cfs_quota_us", "-1\n"}}},
         counts(1, "/docker/c1", false, 10, 4, 300ms)},
        {"v2 with a quota",
         {"0::/kubepods/c1\n",
          v2Mounts,
          {{v2Dir + "cpu.stat", v2Stat}, {v2Dir + "cpu.max", "20000 100000\n"}}},
         counts(2, "/kubepods/c1", true, 10, 4, 300us)},
        {"v2 without the cpu controller",
         {"0::/kubepods/c1\n", v2Mounts, {{v2Dir + "cpu.stat", "usage_usec 5\n"}}},
         {}},
        {"the v2 root, which has no cpu.stat of its own",
         {"0::/\n", v2Mounts, {{"sys/fs/cgroup/cgroup.procs", "1\n"}}},
         {}},
        {"no cpu hierarchy mounted", {"3:cpu:/a\n", "", {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readTree(c.tree);
        ASSERT_TRUE(read) << read.error().Message;
        EXPECT_EQ(*read, c.expected);
    }
}

// A missing cpu.stat is an error here, under a mounted v1 cpu hierarchy, while the v2 root above
// may lack one.
TEST(ReadCpuThrottling, FailsNamingTheFileThatMakesNoSense) {
    const std::string v1Dir = "sys/fs/cgroup/cpu,cpuacct/c1/";
    const struct {
        std::string name;
        Tree tree;
        // Only a part of the message, so whatever surrounds it, such as the temporary directory's
        // path, doesn't matter.
        std::string error;
    } cases[] = {
        {"no cpu.stat",
         {"3:cpu,cpuacct:/c1\n", v1Mounts, {{v1Dir + "cpu.cfs_quota_us", "-1\n"}}},
         "/sys/fs/cgroup/cpu,cpuacct/c1/cpu.stat"},
        {"no counts",
         {"3:cpu,cpuacct:/c1\n",
          v1Mounts,
          {{v1Dir + "cpu.stat", "nr_bursts 0\n"}, {v1Dir + "cpu.cfs_quota_us", "-1\n"}}},
         "cpu.stat has no nr_periods or nr_throttled"},
        {"a quota that is none",
         {"3:cpu,cpuacct:/c1\n",
          v1Mounts,
          {{v1Dir + "cpu.stat", "nr_periods 1\nnr_throttled 0\n"},
           {v1Dir + "cpu.cfs_quota_us", "lots\n"}}},
         "cpu.cfs_quota_us: \"lots\" is no cpu quota"},
        {"a cgroup outside the mount",
         {"3:cpu,cpuacct:/../host\n", v1Mounts, {}},
         "the cgroup /../host is not below /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readTree(c.tree);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().Message.find(c.error), std::string::npos) << read.error().Message;
    }
}

}  // namespace
}  // namespace trevlin::platform
