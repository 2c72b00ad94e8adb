// The memory cgroup reader: its parsers on real and odd lines, and ReadLimitedMemory on whole
// made trees (cgroup v1, v2, both mounted side by side, a mount that shows part of a hierarchy).
// The real v1 hierarchy of this machine is measured in tests/watcher/triggers/triggerMem_test.cpp.
#include "platform/linux/cgroupMemory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

// Checks how a process's memory use and limit are worked out from cgroup files, in two layers. The
// parser tests pass literal text to single functions and compare whole results, so a dropped or
// extra line shows. The ReadLimitedMemory tests write a small machine below a temporary directory
// and pass that directory in twice, as the parent of proc and as the root put before each mount
// point. A successful read is compared with one of two shapes: rss() when no cgroup limit lies
// below the machine's memory, cgroup() when one does. Failures are compared by their full message.
TEST(ParseProcCgroup, ReadsVersionOneAndTwoLines) {
    const auto lines = ParseProcCgroup(
        "9:name=systemd:/\n"
        "4:memory:/process_api/b92b\n"
        "3:cpu,cpuacct:/a:b\n"
        "0::/user.slice/user-0.slice\n"
        "garbage\n");
    // The garbage line is skipped without an error and the others keep their order. The version 2
    // line names no controllers, which must give an empty list and not a list holding one empty
    // name.
    const std::vector<CgroupMembership> expected = {
        {"9", {"name=systemd"}, "/"},
        {"4", {"memory"}, "/process_api/b92b"},
        // Only the first two colons separate: a cgroup's name may hold one.
        {"3", {"cpu", "cpuacct"}, "/a:b"},
        {"0", {}, "/user.slice/user-0.slice"},
    };
    EXPECT_EQ(lines, expected);
}

TEST(ParseCgroupMounts, KeepsCgroupMountsWithTheirRootsAndOptions) {
    const auto mounts = ParseCgroupMounts(
        "22 1 0:21 / / rw,relatime - overlay overlay rw\n"
        "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n"
        "50 22 0:40 /kubepods/pod1 /mnt/my\\040cgroups rw - cgroup2 none rw\n"
        "51 22 0:41 / /broken - cgroup\n");
    // Two lines are dropped: the overlay one for its type, the last because nothing follows its
    // type. The optional shared:9 before the dash must not shift the later fields. Options are
    // those at the end of the line, not the mount's own, so relatime is absent and the controller
    // name is present. The octal escape \040 becomes a space, without which the path could not be
    // opened.
    const std::vector<CgroupMount> expected = {
        {"/", "/sys/fs/cgroup/memory", 1, {"rw", "memory"}},
        {"/", "/sys/fs/cgroup/unified", 2, {"rw", "nsdelegate"}},
        {"/kubepods/pod1", "/mnt/my cgroups", 2, {"rw"}},
    };
    EXPECT_EQ(mounts, expected);
}

TEST(CgroupValues, ReadLimitsStatsAndTheMachinesTotal) {
    EXPECT_EQ(StatValue("cache 1\ninactive_file 4096\nactive_file 3\n", "inactive_file"), 4096U);
    // The key has to match as a whole word: total_inactive_file ends in the wanted name but is a
    // different counter.
    EXPECT_EQ(StatValue("total_inactive_file 5\n", "inactive_file"), std::nullopt);
    // A negative count is no value; it must not wrap round to a huge unsigned number.
    EXPECT_EQ(StatValue("inactive_file -5\n", "inactive_file"), std::nullopt);
    // Two layers: value() shows that parsing succeeded, and the empty optional inside it means "no
    // limit". A text that cannot be parsed is an error instead, as "-1" and "lots" are below.
    EXPECT_EQ(ParseMemoryLimit("max\n").value(), std::nullopt);
    EXPECT_EQ(ParseMemoryLimit("536870912\n").value(), 536870912U);
    // This is 2^63 - 4096, which v1 shows where no limit is set. The parser returns it as an
    // ordinary number; ReadLimitedMemory discards it later because it is not below the machine's
    // memory.
    EXPECT_EQ(ParseMemoryLimit("9223372036854771712\n").value(), 9223372036854771712U);
    ASSERT_FALSE(ParseMemoryLimit("-1\n"));
    EXPECT_EQ(ParseMemoryLimit("lots").error().Message, "\"lots\" is no memory limit");
    EXPECT_EQ(MemTotalBytes("MemTotal:       24683492 kB\nMemFree: 1 kB\n"), 24683492ULL * 1024);
    EXPECT_EQ(MemTotalBytes("MemFree: 1 kB\n"), std::nullopt);
}

// The expected messages and the made cgroup.procs spell this id out as 4242, so change them
// together.
constexpr std::int32_t pid = 4242;
// Written to meminfo in kB, as 16777216. A cgroup limit has to be smaller than this to count; an
// equal one is treated as no limit.
constexpr std::uint64_t machine = 16ULL << 30;  // the made machine's memory
constexpr std::uint64_t mib = 1 << 20;

// A made tree: proc/ with the process's cgroup and status, mountinfo and meminfo, and the cgroup
// files below the mount points.
struct Tree {
    std::string cgroup;
    std::string mountinfo;
    // Paths carry no leading slash. A file left out here is a file the reader finds missing, which
    // several cases rely on.
    std::map<std::string, std::string> files;  // path below the tree's root: content
};

// The directory is local to this function, so a caller cannot learn its path. That is why the
// failure test, whose messages contain the path, builds its trees itself.
util::Result<LimitedMemory> readTree(const Tree& tree) {
    test::TempDir dir;
    dir.WriteFile(fmt::format("proc/{}/cgroup", pid), tree.cgroup);
    // 204800 kB is 200 MiB, the figure rss() expects as Used. Keep the two in step.
    dir.WriteFile(fmt::format("proc/{}/status", pid), "Name:\tjava\nVmRSS:\t  204800 kB\n");
    dir.WriteFile("proc/self/mountinfo", tree.mountinfo);
    dir.WriteFile("proc/meminfo", fmt::format("MemTotal: {} kB\n", machine / 1024));
    for (const auto& [path, content] : tree.files) {
        dir.WriteFile(path, content);
    }
    // With the temporary directory as root, a mount point such as /sys/fs/cgroup is looked up at
    // sys/fs/cgroup inside it, while reported cgroup paths stay free of that prefix.
    return ReadLimitedMemory(dir.Path() + "/proc", dir.Path(), pid);
}

// The cpu hierarchy is there to be passed over: the reader has to choose the mount by its memory
// option. This string must stay defined above mixedMounts, which is built from it at start-up in
// order of definition.
const std::string v1Mounts =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
const std::string v2Mounts = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";
// The mixed layout: v1 controllers beside the v2 hierarchy at "unified".
const std::string mixedMounts =
    v1Mounts + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n";

std::string bytes(std::uint64_t n) { return std::to_string(n) + "\n"; }

// The cgroup fields keep their defaults, so comparing with this also shows that a cgroup whose
// limit was discarded leaves no trace in the result.
LimitedMemory rss() {
    LimitedMemory m;
    m.Used = 204800ULL * 1024;
    m.Limit = machine;
    return m;
}

// path is the process's own cgroup, where usage is read; limitAt is the cgroup holding the
// smallest limit, either the same one or an ancestor.
LimitedMemory cgroup(int version, std::string path, std::string limitAt, std::uint64_t usage,
                     std::uint64_t inactive, std::uint64_t limit) {
    LimitedMemory m;
    m.CgroupVersion = version;
    m.Cgroup = std::move(path);
    m.LimitCgroup = std::move(limitAt);
    m.Usage = usage;
    m.InactiveFile = inactive;
    // Usage 10 with 20 inactive gives 0; a plain unsigned subtraction would wrap to nearly 2^64.
    m.Used = usage > inactive ? usage - inactive : 0;
    m.Limit = limit;
    return m;
}

// The limit is sought from the process's cgroup upwards, but usage stays that of the process's own
// cgroup. With "max" on c1, 350 MiB on pod1 and 8000 MiB on kubepods, the result is 350 MiB at
// /kubepods/pod1. The v2 trees have no memory.max at the root of the whole hierarchy, and its
// absence must not be an error.
TEST(ReadLimitedMemory, MeasuresTheWorkingSetAgainstTheSmallestLimitUpToTheRoot) {
    const std::string v2Dir = "sys/fs/cgroup/kubepods/pod1/c1/";
    const std::string v1Dir = "sys/fs/cgroup/memory/docker/c1/";
    const std::string unlimitedV1 = "9223372036854771712\n";
    struct Case {
        std::string name;
        Tree tree;
        LimitedMemory expected;
    };
    // Trees that end in rss() have no memory.stat, so the reader may not demand it before it has
    // found a limit that counts. In the pod-only mount, /kubepods/pod1 is cut from the cgroup's
    // path to reach pod/c1, yet the result names full cgroup paths. In v1, total_inactive_file is
    // taken over the plain inactive_file: 500 MiB less 50 MiB leaves 450 MiB used.
    const std::vector<Case> cases = {
        {"v2, the limit on the cgroup itself",
         {"0::/kubepods/pod1/c1\n",
          v2Mounts,
          {{v2Dir + "memory.current", bytes(300 * mib)},
           {v2Dir + "memory.stat", "anon 1\ninactive_file " + bytes(100 * mib)},
           {v2Dir + "memory.max", bytes(400 * mib)},
           {"sys/fs/cgroup/kubepods/pod1/memory.max", "max\n"},
           {"sys/fs/cgroup/kubepods/memory.max", "max\n"}}},
         cgroup(2, "/kubepods/pod1/c1", "/kubepods/pod1/c1", 300 * mib, 100 * mib, 400 * mib)},
        {"v2, a smaller limit above",
         {"0::/kubepods/pod1/c1\n",
          v2Mounts,
          {{v2Dir + "memory.current", bytes(300 * mib)},
           {v2Dir + "memory.stat", "inactive_file 0\n"},
           {v2Dir + "memory.max", "max\n"},
           {"sys/fs/cgroup/kubepods/pod1/memory.max", bytes(350 * mib)},
           {"sys/fs/cgroup/kubepods/memory.max", bytes(8000 * mib)}}},
         cgroup(2, "/kubepods/pod1/c1", "/kubepods/pod1", 300 * mib, 0, 350 * mib)},
        {"v2, more inactive file pages than usage",
         {"0::/c\n",
          v2Mounts,
          {{"sys/fs/cgroup/c/memory.current", bytes(10)},
           {"sys/fs/cgroup/c/memory.stat", "inactive_file 20\n"},
           {"sys/fs/cgroup/c/memory.max", bytes(mib)}}},
         cgroup(2, "/c", "/c", 10, 20, mib)},
        {"v2, no limit anywhere",
         {"0::/user.slice\n",
          v2Mounts,
          {{"sys/fs/cgroup/user.slice/memory.current", bytes(mib)},
           {"sys/fs/cgroup/user.slice/memory.max", "max\n"}}},
         rss()},
        {"v2, a limit above the machine's memory",
         {"0::/user.slice\n",
          v2Mounts,
          {{"sys/fs/cgroup/user.slice/memory.current", bytes(mib)},
           {"sys/fs/cgroup/user.slice/memory.max", bytes(machine)}}},
         rss()},
        {"v2, the memory controller not enabled",
         {"0::/user.slice\n", v2Mounts, {{"sys/fs/cgroup/user.slice/cgroup.procs", "4242\n"}}},
         rss()},
        {"v2, a mount that shows only the pod",
         {"0::/kubepods/pod1/c1\n",
          "50 22 0:40 /kubepods/pod1 /pod rw - cgroup2 none rw\n",
          {{"pod/c1/memory.current", bytes(30 * mib)},
           {"pod/c1/memory.stat", "inactive_file 0\n"},
           {"pod/c1/memory.max", "max\n"},
           {"pod/memory.max", bytes(64 * mib)}}},
         cgroup(2, "/kubepods/pod1/c1", "/kubepods/pod1", 30 * mib, 0, 64 * mib)},
        {"v1, the limit above",
         {"5:cpu:/\n4:memory:/docker/c1\n",
          v1Mounts,
          {{v1Dir + "memory.usage_in_bytes", bytes(500 * mib)},
           {v1Dir + "memory.stat",
            "cache 7\ninactive_file 1\ntotal_cache 9\ntotal_inactive_file " + bytes(50 * mib)},
           {v1Dir + "memory.limit_in_bytes", unlimitedV1},
           {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", bytes(1024 * mib)},
           {"sys/fs/cgroup/memory/memory.limit_in_bytes", unlimitedV1}}},
         cgroup(1, "/docker/c1", "/docker", 500 * mib, 50 * mib, 1024 * mib)},
        {"v1, no limit",
         {"4:memory:/\n",
          v1Mounts,
          {{"sys/fs/cgroup/memory/memory.usage_in_bytes", bytes(mib)},
           {"sys/fs/cgroup/memory/memory.limit_in_bytes", unlimitedV1}}},
         rss()},
        {"mixed: memory on v1, the rest on v2",
         {"4:memory:/docker/c1\n0::/docker/c1\n",
          mixedMounts,
          {{v1Dir + "memory.usage_in_bytes", bytes(200 * mib)},
           {v1Dir + "memory.stat", "total_inactive_file 0\n"},
           {v1Dir + "memory.limit_in_bytes", bytes(256 * mib)},
           {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", unlimitedV1},
           {"sys/fs/cgroup/memory/memory.limit_in_bytes", unlimitedV1},
           // The v2 side has no memory files: the controller is v1's.
           {"sys/fs/cgroup/unified/docker/c1/memory.max", bytes(mib)}}},
         cgroup(1, "/docker/c1", "/docker/c1", 200 * mib, 0, 256 * mib)},
        {"mixed: memory on v2, other controllers on v1",
         {"5:cpu:/\n0::/c\n",
          "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
          "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
          {{"sys/fs/cgroup/unified/c/memory.current", bytes(3 * mib)},
           {"sys/fs/cgroup/unified/c/memory.stat", "inactive_file " + bytes(mib)},
           {"sys/fs/cgroup/unified/c/memory.max", bytes(4 * mib)}}},
         cgroup(2, "/c", "/c", 3 * mib, mib, 4 * mib)},
        {"no memory hierarchy mounted here", {"4:memory:/docker/c1\n", "", {}}, rss()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readTree(c.tree);
        // A failed read ends the whole test here, because the next line dereferences the result; a
        // mere mismatch lets the remaining cases run.
        ASSERT_TRUE(read) << read.error().Message;
        EXPECT_EQ(*read, c.expected);
    }
}

// Once a memory hierarchy applies, a broken or missing file is reported and the reader does not
// fall back to resident memory. Compare the v2 cgroup without memory files above, which does fall
// back.
TEST(ReadLimitedMemory, FailsNamingWhatItCannotRead) {
    struct Case {
        std::string name;
        Tree tree;
        std::string error;  // after the tree's root
    };
    // The last two cases need no cgroup files, as the path is refused before any is opened.
    // /../../c would pass a simple prefix check against the mount root "/", but joined to
    // /sys/fs/cgroup it would lead to /sys/c, outside the mount.
    const std::vector<Case> cases = {
        {"a limit that is no number",
         {"0::/c\n",
          v2Mounts,
          {{"sys/fs/cgroup/c/memory.current", bytes(1)},
           {"sys/fs/cgroup/c/memory.max", "unlimited\n"}}},
         "/sys/fs/cgroup/c/memory.max: \"unlimited\" is no memory limit"},
        {"a v1 cgroup without its limit file",
         {"4:memory:/c\n", v1Mounts, {{"sys/fs/cgroup/memory/c/memory.usage_in_bytes", bytes(1)}}},
         "reading {root}/sys/fs/cgroup/memory/c/memory.limit_in_bytes failed: No such file or "
         "directory"},
        {"usage that is no number",
         {"0::/c\n",
          v2Mounts,
          {{"sys/fs/cgroup/c/memory.current", "many\n"},
           {"sys/fs/cgroup/c/memory.max", bytes(mib)}}},
         "{root}/sys/fs/cgroup/c/memory.current holds no byte count"},
        {"no inactive_file",
         {"0::/c\n",
          v2Mounts,
          {{"sys/fs/cgroup/c/memory.current", bytes(1)},
           {"sys/fs/cgroup/c/memory.stat", "anon 1\n"},
           {"sys/fs/cgroup/c/memory.max", bytes(mib)}}},
         "{root}/sys/fs/cgroup/c/memory.stat has no inactive_file"},
        {"a cgroup outside the mount",
         {"0::/other/c\n", "50 22 0:40 /kubepods/pod1 /pod rw - cgroup2 none rw\n", {}},
         "{root}/proc/4242/cgroup: the cgroup /other/c is not below /kubepods/pod1 as mounted at "
         "/pod"},
        {"a cgroup outside our cgroup namespace",
         {"0::/../../c\n", v2Mounts, {}},
         "{root}/proc/4242/cgroup: the cgroup /../../c is not below / as mounted at "
         "/sys/fs/cgroup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No status file is written for the process, so each expected error has to come up without
        // its resident memory being needed.
        test::TempDir dir;
        dir.WriteFile(fmt::format("proc/{}/cgroup", pid), c.tree.cgroup);
        dir.WriteFile("proc/self/mountinfo", c.tree.mountinfo);
        dir.WriteFile("proc/meminfo", fmt::format("MemTotal: {} kB\n", machine / 1024));
        for (const auto& [path, content] : c.tree.files) {
            dir.WriteFile(path, content);
        }
        const auto read = ReadLimitedMemory(dir.Path() + "/proc", dir.Path(), pid);
        ASSERT_FALSE(read);
        std::string expected = c.error;
        // Messages that begin with other words mark the place of the path with {root}, whose
        // length is the 6 below; the rest begin with the path, so the directory is simply put in
        // front.
        if (const auto at = expected.find("{root}"); at != std::string::npos) {
            expected.replace(at, 6, dir.Path());
        } else {
            expected = dir.Path() + expected;
        }
        EXPECT_EQ(read.error().Message, expected);
    }
}

TEST(ReadLimitedMemory, AProcessThatIsGoneIsAnError) {
    test::TempDir dir;
    // Neither proc/4242 nor meminfo exists, so the process has to be looked for before the
    // machine's total. The message names the process's directory and not a file inside it.
    dir.WriteFile("proc/self/mountinfo", v2Mounts);
    const auto read = ReadLimitedMemory(dir.Path() + "/proc", dir.Path(), pid);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message,
              fmt::format("opening {}/proc/4242 failed: No such file or directory", dir.Path()));
}

}  // namespace
}  // namespace trevlin::platform
