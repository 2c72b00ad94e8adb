// The memory trigger: its comparison and debug lines on made figures, and the real sample runtime
// placed in a v1 memory cgroup of its own with a limit, and without any limit.
#include "watcher/triggers/triggerMem.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/processFacts.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {
namespace {

// 1048576 bytes. The constant is 64 bits wide, so products such as 1000 * mib are computed in 64
// bits as well.
constexpr std::uint64_t mib = 1 << 20;

// Builds the figures of a process in a v1 cgroup, with Used derived as usage minus inactive. The
// subtraction is unsigned, so inactive must not exceed usage or Used wraps to a huge number.
// Passing another limitAt describes a limit that is set on a different cgroup than the process's
// own.
platform::LimitedMemory inCgroup(std::uint64_t usage, std::uint64_t inactive, std::uint64_t limit,
                                 std::string limitAt = "/docker/c1") {
    platform::LimitedMemory m;
    m.CgroupVersion = 1;
    m.Cgroup = "/docker/c1";
    m.LimitCgroup = std::move(limitAt);
    m.Usage = usage;
    m.InactiveFile = inactive;
    m.Used = usage - inactive;
    m.Limit = limit;
    return m;
}

// Figures without any cgroup: the version and both cgroup names stay at their defaults, which is
// what makes the trigger's debug line speak of VmRSS and the machine's total.
platform::LimitedMemory resident(std::uint64_t rss, std::uint64_t total) {
    platform::LimitedMemory m;
    m.Used = rss;
    m.Limit = total;
    return m;
}

// Each case checks the decision together with the exact debug line, so the figures printed are the
// ones compared. 800 of 1000 MiB is exactly 80% and must not fire for ">"; one page of 4096 bytes
// more is 80.000391% and must. The third case has its limit on the parent cgroup, which adds
// "limit of /docker" to the line.
TEST(MemoryTrigger, ComparesTheShareOfTheLimitStrictlyAndNamesItsSource) {
    struct Case {
        std::string op;
        std::int64_t limit;
        platform::LimitedMemory memory;
        bool fires;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {">", 80, inCgroup(900 * mib, 100 * mib, 1000 * mib), false,
         "DEBU MemTrigger PID 4242 : mem 80.000000% (working set 838860800 = usage 943718400 - "
         "inactive_file 104857600 of 1048576000 bytes, cgroup v1 /docker/c1) limit > 80%"},
        {">", 80, inCgroup(900 * mib + 4096, 100 * mib, 1000 * mib), true,
         "DEBU MemTrigger PID 4242 : mem 80.000391% (working set 838864896 = usage 943722496 - "
         "inactive_file 104857600 of 1048576000 bytes, cgroup v1 /docker/c1) limit > 80%"},
        {"<", 50, inCgroup(100, 0, 1000, "/docker"), true,
         "DEBU MemTrigger PID 4242 : mem 10.000000% (working set 100 = usage 100 - inactive_file "
         "0 of 1000 bytes, cgroup v1 /docker/c1, limit of /docker) limit < 50%"},
        {">", 20, resident(300, 1000), true,
         "DEBU MemTrigger PID 4242 : mem 30.000000% (VmRSS 300 of 1000 bytes, VmRSS over the "
         "machine's total) limit > 20%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // The expected entries are debug lines, so this capture is made with true, unlike the one
        // in the test of the errors below.
        test::LogCapture log(true);
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Limited = c.memory;
        // The parsed comparison is dereferenced unchecked, so a case's op has to be one that
        // ParseComparison accepts.
        MemoryTrigger trigger(4242, c.limit, *ParseComparison(c.op), facts);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
        // Compares the whole list: one check writes this one line and nothing else.
        EXPECT_EQ(log.Entries(), std::vector<std::string>{c.logged});
        EXPECT_EQ(trigger.ToArg(), "mem" + c.op + std::to_string(c.limit));
    }
}

// With "below 100%" nearly any readable share would fire, so a false result there comes from the
// missing figure. A limit of 0 can't be divided by and is reported as an error. For "equals" the
// figures are readable, and the entry shows that the operator was refused.
TEST(MemoryTrigger, AnUnreadableFigureOrAnEqualsNeverFires) {
    struct Case {
        std::string name;
        Comparison op;
        // Empty makes the fake's MemoryAgainstLimit fail, and its message ends up in the trigger's
        // error line.
        std::optional<platform::LimitedMemory> memory;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"unreadable", Comparison::Below, std::nullopt,
         "ERRO can't read the memory of PID 4242 against its limit: MemoryAgainstLimit: not "
         "readable for process 4242"},
        {"a limit of 0", Comparison::Below, resident(0, 0),
         "ERRO can't read the memory of PID 4242 against its limit: the limit is 0"},
        {"equals", Comparison::Equal, resident(1, 2),
         "ERRO Operator = is not valid for mem trigger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        fakes::FakeProcessFacts facts;
        facts.Processes[4242].Limited = c.memory;
        // No same-user rule: another user's runtime is measured like one's own.
        facts.User = "nobody";
        MemoryTrigger trigger(4242, 100, c.op, facts);
        EXPECT_FALSE(trigger.IsTriggered());
        EXPECT_EQ(log.Entries(), std::vector<std::string>{c.logged});
    }
}

// A v1 memory cgroup below this process's own, with a limit; removed when the guard goes (after
// the runtime in it has ended).
class MemoryCgroup {
public:
    // Fails with the reason when this machine has no v1 memory hierarchy or this process may not
    // make a cgroup in it.
    static util::Result<std::unique_ptr<MemoryCgroup>> Make(std::uint64_t limit) {
        std::ifstream mountinfo("/proc/self/mountinfo");
        std::ifstream cgroupFile("/proc/self/cgroup");
        const std::string mounts{std::istreambuf_iterator<char>(mountinfo), {}};
        const std::string lines{std::istreambuf_iterator<char>(cgroupFile), {}};
        std::optional<platform::CgroupMount> memoryMount;
        // A v1 mount names its controllers among its options, so this finds the hierarchy that
        // carries the memory controller. If several match, the last one is kept.
        for (const auto& m : platform::ParseCgroupMounts(mounts)) {
            if (m.Version == 1 &&
                std::find(m.Options.begin(), m.Options.end(), "memory") != m.Options.end()) {
                memoryMount = m;
            }
        }
        std::optional<std::string> own;
        // Finds this process's path in that same hierarchy. The v2 line of /proc/self/cgroup names
        // no controllers and so never matches.
        for (const auto& line : platform::ParseProcCgroup(lines)) {
            if (std::find(line.Controllers.begin(), line.Controllers.end(), "memory") !=
                line.Controllers.end()) {
                own = line.Path;
            }
        }
        // A root other than "/" means that only a subtree is mounted, as inside many containers.
        // The path from /proc/self/cgroup could then not simply be appended to the mount point.
        if (!memoryMount || !own || memoryMount->Root != "/") {
            return util::Fail("this machine has no cgroup v1 memory hierarchy mounted at its root");
        }
        auto made = std::make_unique<MemoryCgroup>();
        // An own path of "/" is replaced by nothing, so the name doesn't start with two slashes:
        // "/" and pid 77 give "/trevlin-test-77", "/a" gives "/a/trevlin-test-77". The pid keeps
        // test processes that run at the same time apart.
        made->Path = fmt::format("{}/trevlin-test-{}", *own == "/" ? "" : *own, ::getpid());
        made->Dir = memoryMount->MountPoint + made->Path;
        if (::mkdir(made->Dir.c_str(), 0755) != 0) {
            return util::Fail(fmt::format("mkdir {}: {}", made->Dir, std::strerror(errno)));
        }
        // The temporary stream is closed at the end of this statement, so the limit has reached
        // the kernel before the next line reads it back.
        std::ofstream(made->Dir + "/memory.limit_in_bytes") << limit << "\n";
        std::ifstream set(made->Dir + "/memory.limit_in_bytes");
        std::uint64_t now = 0;
        set >> now;
        // The write above isn't checked itself; reading the value back does that, and now stays 0
        // if the file can't be read. The kernel keeps limits in whole pages, so only a multiple of
        // the page size passes. On failure the guard's destructor removes the directory again.
        if (now != limit) {
            return util::Fail(fmt::format("the limit of {} did not take", made->Dir));
        }
        return made;
    }
    // The kernel refuses to remove a cgroup that still holds processes, and the result of rmdir is
    // ignored, so the runtime must have ended before this runs.
    ~MemoryCgroup() {
        if (!Dir.empty()) {
            ::rmdir(Dir.c_str());
        }
    }

    std::string Path;  ///< as the kernel names it
    std::string Dir;   ///< its directory
};

// Gives 0 when the file is missing or doesn't start with a number.
std::uint64_t readNumber(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t n = 0;
    in >> n;
    return n;
}

// Reads the hierarchical counter, which includes cgroups below this one. A missing line gives
// UINT64_MAX rather than 0, since 0 is a figure the kernel may really report.
std::uint64_t totalInactiveFile(const std::string& statPath) {
    std::ifstream in(statPath);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return platform::StatValue(text, "total_inactive_file").value_or(UINT64_MAX);
}

TEST(MemoryOfARealRuntime, InAV1CgroupIsMeasuredAgainstItsLimit) {
    constexpr std::uint64_t limit = 512 * mib;
    // Declared before the runtime, so it is destroyed after it, when the cgroup is empty and can
    // be removed.
    auto cgroup = MemoryCgroup::Make(limit);
    if (!cgroup) {
        GTEST_SKIP() << "no v1 memory cgroup of our own can be made here: "
                     << cgroup.error().Message;
    }
    // The runtime enters the cgroup before java starts, so all of its memory is charged there.
    test::TempDir dir;
    // The shell writes its own pid into cgroup.procs and then becomes java through exec, which
    // keeps the pid and the cgroup. If the write fails it exits with 125, so java never runs
    // outside the cgroup.
    const std::string java = dir.WriteFile(
        "java",
        fmt::format("#!/bin/sh\necho $$ > '{}/cgroup.procs' || exit 125\nexec '{}' \"$@\"\n",
                    (*cgroup)->Dir, TREVLIN_SAMPLE_JAVA));
    std::filesystem::permissions(java, std::filesystem::perms::owner_all);
    test::SampleRuntimeOptions options;
    options.Java = java;
    options.HeapFraction = 0.3;
    auto runtime = test::SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;

    // The cgroup's own files, read before and after the reader: equal when nothing moved between.
    const std::string usageFile = (*cgroup)->Dir + "/memory.usage_in_bytes";
    const std::string statFile = (*cgroup)->Dir + "/memory.stat";
    util::Result<platform::LimitedMemory> measured;
    std::uint64_t usage = 0;
    std::uint64_t inactive = 0;
    // The memory of a running JVM moves, so a measurement counts only if usage and inactive file
    // are the same before and after it. After 50 restless attempts the last figures are kept and
    // the comparisons below decide.
    for (int attempt = 0; attempt < 50; ++attempt) {
        usage = readNumber(usageFile);
        inactive = totalInactiveFile(statFile);
        measured = facts.MemoryAgainstLimit(runtime->Pid());
        if (readNumber(usageFile) == usage && totalInactiveFile(statFile) == inactive) {
            break;
        }
    }
    ASSERT_TRUE(measured) << measured.error().Message;
    EXPECT_EQ(measured->CgroupVersion, 1);
    EXPECT_EQ(measured->Cgroup, (*cgroup)->Path);
    EXPECT_EQ(measured->LimitCgroup, (*cgroup)->Path);
    EXPECT_EQ(measured->Limit, limit);
    EXPECT_EQ(measured->Usage, usage);
    EXPECT_EQ(measured->InactiveFile, inactive);
    EXPECT_EQ(measured->Used, usage - inactive);
    // A JVM holding 30% of a 64 MiB heap uses some tens of MiB.
    EXPECT_GT(measured->Used, 16 * mib);
    const double percent = MemoryPercent(*measured);
    RecordProperty("percent", std::to_string(percent));

    test::LogCapture log(true);
    struct Case {
        std::string op;
        std::int64_t limit;
        bool fires;
    };
    // 2% of the limit is about 10 MiB and 60% about 307 MiB. The runtime's use lies well between
    // them, so some drift between the checks doesn't change a result.
    const Case cases[] = {{">", 2, true}, {">", 60, false}, {"<", 60, true}, {"<", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mem" + c.op + std::to_string(c.limit));
        MemoryTrigger trigger(runtime->Pid(), c.limit, *ParseComparison(c.op), facts);
        EXPECT_EQ(trigger.IsTriggered(), c.fires);
    }
    // One debug line for each check, since the capture began after the measuring was done.
    ASSERT_EQ(log.Entries().size(), std::size(cases));
    for (const auto& entry : log.Entries()) {
        // The bracket directly after the path matters: a limit found on another cgroup would put
        // "limit of" there.
        EXPECT_NE(
            entry.find(fmt::format("of {} bytes, cgroup v1 {}) limit ", limit, (*cgroup)->Path)),
            std::string::npos)
            << entry;
    }
}

TEST(MemoryOfARealRuntime, WithoutALimitIsItsResidentMemoryOverTheMachines) {
    auto runtime = test::SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    platform::LinuxProcessFacts facts;
    util::Result<platform::LimitedMemory> measured;
    util::Result<platform::MemoryUsage> before;
    // The same bracketing as for the cgroup, here with resident memory read before and after. A
    // failed read ends the loop at once, so that the assertions below can report its error.
    for (int attempt = 0; attempt < 50; ++attempt) {
        before = facts.Memory(runtime->Pid());
        measured = facts.MemoryAgainstLimit(runtime->Pid());
        const auto after = facts.Memory(runtime->Pid());
        if (!before || !after || before->Resident == after->Resident) {
            break;
        }
    }
    ASSERT_TRUE(measured) << measured.error().Message;
    ASSERT_TRUE(before) << before.error().Message;
    // A version other than 0 means that a cgroup limit was found. The figures are then not
    // measured against the machine's total, and the expectations below don't apply.
    if (measured->CgroupVersion != 0) {
        GTEST_SKIP() << "the tests run in a memory cgroup with a limit (" << measured->LimitCgroup
                     << ", " << measured->Limit << " bytes)";
    }
    std::ifstream meminfo("/proc/meminfo");
    const std::string text{std::istreambuf_iterator<char>(meminfo), {}};
    EXPECT_EQ(measured->Limit, platform::MemTotalBytes(text));
    EXPECT_EQ(measured->Used, before->Resident);
    EXPECT_TRUE(measured->Cgroup.empty());
}

}  // namespace
}  // namespace trevlin::watcher::triggers
