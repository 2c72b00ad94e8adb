// The readers of the kernel's pressure files, memory group figures, process-event datagrams and
// log records, on real lines of this machine's kind and on broken and hostile ones.
#include "platform/linux/kernelParse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstring>
#include <vector>

namespace trevlin::platform {
namespace {

TEST(ParsePressure, ReadsBothLinesAndRefusesWhatTheKernelNeverWrites) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<Pressure> want;  // nothing: refused
    };
    const Case cases[] = {
        {"a v2 group's file",
         "some avg10=1.23 avg60=0.50 avg300=0.10 total=12345\n"
         "full avg10=0.00 avg60=0.00 avg300=0.00 total=17\n",
         Pressure{{1.23, 0.5, 0.1, 12345}, PressureLine{0, 0, 0, 17}}},
        {"only some, more keys later", "some avg10=100.00 avg60=2 avg300=3 total=4 later=9\n",
         Pressure{{100, 2, 3, 4}, std::nullopt}},
        {"no some line", "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"over 100", "some avg10=100.01 avg60=0 avg300=0 total=0\n", std::nullopt},
        {"negative", "some avg10=-1 avg60=0 avg300=0 total=0\n", std::nullopt},
        {"not a number", "some avg10=nan avg60=0 avg300=0 total=0\n", std::nullopt},
        {"no avg10", "some avg60=0 avg300=0 total=0\n", std::nullopt},
        {"a word without a value", "some avg10 avg60=0\n", std::nullopt},
        {"a negative total", "some avg10=0 total=-5\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParsePressure(c.text);
        ASSERT_EQ(parsed.has_value(), c.want.has_value()) << (parsed ? "" : parsed.error().Message);
        if (parsed) {
            EXPECT_EQ(*parsed, *c.want);
        }
    }
}

TEST(MemoryBreakdown, TakesTheKernelsKeysInItsOrderForEachVersion) {
    // The first lines of a v1 memory.stat: the group's own figures come before the totals of
    // its subtree, which have the same names with "total_" in front.
    const std::string v1 =
        "cache 2097152\nrss 157286400\nrss_huge 0\nshmem 4096\nmapped_file 1048576\n"
        "dirty 0\nwriteback 0\ntotal_cache 9\ntotal_rss 9\ntotal_inactive_file 1024\n";
    const std::vector<std::pair<std::string, std::uint64_t>> wantV1 = {
        {"rss", 157286400}, {"cache", 2097152}, {"mapped_file", 1048576}, {"shmem", 4096}};
    EXPECT_EQ(MemoryBreakdown(v1, 1), wantV1);
    const std::string v2 =
        "anon 1000\nfile 2000\nkernel 50\nkernel_stack 300\npagetables 7\nsec_pagetables 0\n"
        "percpu 1\nsock 0\nvmalloc 0\nshmem 0\nslab_reclaimable 5\nslab 40\n";
    const std::vector<std::pair<std::string, std::uint64_t>> wantV2 = {
        {"anon", 1000}, {"file", 2000}, {"kernel_stack", 300}, {"slab", 40}, {"sock", 0}};
    EXPECT_EQ(MemoryBreakdown(v2, 2), wantV2);
    // A key with a broken value, or lines of three words, give nothing for that key.
    const std::vector<std::pair<std::string, std::uint64_t>> onlyCache = {{"cache", 1}};
    EXPECT_EQ(MemoryBreakdown("rss -1\ncache 1\nshmem 1 2\nmapped_file x\n", 1), onlyCache);
}

TEST(OomKillCount, ReadsVersionOneAndTwoFiles) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"oom_kill_disable 0\nunder_oom 0\noom_kill 1\n", 1},
        {"low 0\nhigh 0\nmax 12\noom 3\noom_kill 2\noom_group_kill 0\n", 2},
        {"oom_kill_disable 0\nunder_oom 0\n", std::nullopt},
        {"oom_kill x\n", std::nullopt},
        {"oom_kill_disable 5\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OomKillCount(c.text), c.want);
    }
}

/// A datagram as the kernel sends it: one netlink message holding a connector message holding
/// one process event.
std::vector<std::uint8_t> procEvent(std::uint32_t what, std::int32_t pid, std::int32_t tgid,
                                    std::uint32_t exitCode, std::uint32_t senderPort = 0,
                                    std::uint32_t idx = CN_IDX_PROC) {
    proc_event event{};
    event.what = static_cast<decltype(event.what)>(what);
    event.event_data.exit.process_pid = pid;
    event.event_data.exit.process_tgid = tgid;
    event.event_data.exit.exit_code = exitCode;
    event.event_data.exit.exit_signal = 17;
    cn_msg connector{};
    connector.id.idx = idx;
    connector.id.val = CN_VAL_PROC;
    connector.len = sizeof event;
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + sizeof connector + sizeof event);
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_pid = senderPort;
    std::vector<std::uint8_t> bytes(header.nlmsg_len);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &connector, sizeof connector);
    std::memcpy(bytes.data() + sizeof header + sizeof connector, &event, sizeof event);
    return bytes;
}

TEST(ParseProcEvents, ReadsExitsOfTheKernelOnlyAndSurvivesBrokenDatagrams) {
    constexpr std::uint32_t exitEvent = proc_event::PROC_EVENT_EXIT;
    constexpr std::uint32_t forkEvent = proc_event::PROC_EVENT_FORK;
    const auto exit = procEvent(exitEvent, 4242, 4242, 3 << 8);
    EXPECT_EQ(ParseProcEvents(exit), (std::vector<ProcEventExit>{{4242, 4242, 3 << 8}}));
    // Two messages in one datagram, the second a thread of the first.
    auto two = procEvent(exitEvent, 4243, 4242, 9);
    two.resize(NLMSG_ALIGN(two.size()));
    const auto more = procEvent(exitEvent, 4242, 4242, 9);
    two.insert(two.end(), more.begin(), more.end());
    EXPECT_EQ(ParseProcEvents(two), (std::vector<ProcEventExit>{{4243, 4242, 9}, {4242, 4242, 9}}));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto truncated = exit;
    truncated.resize(exit.size() - 8);
    auto overlong = exit;
    overlong[0] = 0xff;  // a length past the datagram
    auto shortLength = exit;
    std::memset(shortLength.data(), 0, 4);
    const Case none[] = {
        {"another event", procEvent(forkEvent, 1, 1, 0)},
        {"sent by a process, not the kernel", procEvent(exitEvent, 4242, 4242, 0, 777)},
        {"another connector", procEvent(exitEvent, 4242, 4242, 0, 0, CN_IDX_PROC + 1)},
        {"cut short", truncated},
        {"a length past the end", overlong},
        {"a length of zero", shortLength},
        {"empty", {}},
        {"three bytes", {1, 2, 3}},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ParseProcEvents(c.bytes).empty());
    }
}

TEST(DecodeExitCode, TellsSignalsFromStatuses) {
    EXPECT_EQ(DecodeExitCode(3 << 8), std::make_pair(false, 3));
    EXPECT_EQ(DecodeExitCode(0), std::make_pair(false, 0));
    EXPECT_EQ(DecodeExitCode(9), std::make_pair(true, 9));
    // A core dump sets 0x80 beside the signal.
    EXPECT_EQ(DecodeExitCode(0x80 | 6), std::make_pair(true, 6));
}

TEST(OomVictim, FindsThePidTheKillerNamesAndNothingElse) {
    struct Case {
        const char* record;
        std::optional<std::int32_t> want;
    };
    const Case cases[] = {
        {"3,1234,987654,-;Memory cgroup out of memory: Killed process 4242 (java) "
         "total-vm:4000000kB, anon-rss:250000kB, file-rss:0kB\n",
         4242},
        {"3,1234,987654,-;Out of memory: Killed process 77 (java) total-vm:1kB\n", 77},
        {"6,1233,987650,-;oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=(null),cpuset=/,"
         "mems_allowed=0,oom_memcg=/g,task_memcg=/g,task=java,pid=4242,uid=0\n",
         4242},
        // A process may name itself anything: its name comes after the pid, in brackets.
        {"6,1,1,-;Killed process 4242 (java) by hand\n", std::nullopt},
        {"4,5,6,-;java[4242]: Memory cgroup out of memory: Killed process 99x (java)\n",
         std::nullopt},
        {"3,1,1,-;Memory cgroup out of memory: Killed process -4 (java)\n", std::nullopt},
        {"3,1,1,-;Memory cgroup out of memory: Killed process 99999999999 (java)\n", std::nullopt},
        // What a process writes to the log carries its facility (user: 1) in the priority.
        {"14,1,1,-;Memory cgroup out of memory: Killed process 4242 (java) x\n", std::nullopt},
        {"no semicolon Memory cgroup out of memory: Killed process 4 (java)", std::nullopt},
        // The continuation lines of a record are no part of its text.
        {"6,1,1,-;something\n SUBSYSTEM=oom-kill:x,pid=5,\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(OomVictim(c.record), c.want);
    }
}

}  // namespace
}  // namespace trevlin::platform
