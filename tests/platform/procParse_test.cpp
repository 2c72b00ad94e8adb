// The /proc parsers on real lines and on the hostile ones a process can make the kernel print.
#include "platform/linux/procParse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trevlin::platform {
namespace {

// A real stat line of a JVM, with the command name swapped per case. Fields after the name:
// state R, utime 1234, stime 56, threads 27, start time 12345, vsize 3094016000, rss 25000.
std::string statLine(std::string_view comm) {
    return "4242 (" + std::string(comm) +
           ") R 1 4242 4242 0 -1 4194560 30114 0 3 0 1234 56 0 0 20 0 27 0 12345 3094016000 25000 "
           "18446744073709551615 94244 94245 140726 0 0 0 16781312 2 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ParseStat, CountsFieldsFromTheLastParenthesis) {
    const StatFields expected{'R', 1234, 56, 27, 3094016000, 25000, 12345};
    for (const std::string_view comm :
         {"java", "a b) S 9 (c", ")", "((", "", "tab\there", "new\nline", "\xff\xfe"}) {
        SCOPED_TRACE(comm);
        const auto parsed = ParseStat(statLine(comm));
        ASSERT_TRUE(parsed) << parsed.error().Message;
        EXPECT_EQ(*parsed, expected);
    }
}

TEST(ParseStat, RejectsBrokenLines) {
    const std::string good = statLine("java");
    for (const std::string& line :
         {std::string{}, std::string("4242 java R 1"), good.substr(0, good.size() / 2),
          statLine("java").replace(good.find(" 1234 "), 6, " 12x4 "),
          statLine("java").replace(good.find(" R "), 3, " RR "), std::string("4242 ) (java R")}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseStat(line));
    }
}

TEST(ParseThreadStat, KeepsTheNameAsTheThreadSetIt) {
    for (const std::string_view comm :
         {"busy-0", "C2 CompilerThre", "a b) S 9 (c", ")", "", "new\nline", "\x1b[2J"}) {
        SCOPED_TRACE(comm);
        const auto parsed = ParseThreadStat(statLine(comm));
        ASSERT_TRUE(parsed) << parsed.error().Message;
        EXPECT_EQ(*parsed, (ThreadStatFields{std::string(comm), 1234, 56}));
    }
    EXPECT_FALSE(ParseThreadStat("4242 (java) R 1"));
}

TEST(ParseSchedstat, TakesTheTimeOnTheProcessor) {
    EXPECT_EQ(ParseSchedstat("324703 2283581 2\n").value(), 324703U);
    EXPECT_EQ(ParseSchedstat("18446744073709551615 0 0").value(), 18446744073709551615U);
    for (const std::string_view text :
         {"", "\n", "324703 2283581", "324703 2283581 2 9", "-1 2 3", "1x 2 3", "1 2 3)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseSchedstat(text));
    }
}

TEST(ParseStatus, ReadsIdentityThreadsAndMemory) {
    const std::string real =
        "Name:\tjava\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\nPid:\t4242\n"
        "Uid:\t1000\t0\t0\t0\nGid:\t1001\t1000\t1000\t1000\nGroups:\t4 24 1001 \n"
        "NStgid:\t4242\t1\nNSpid:\t4242\t1\nVmPeak:\t 3100000 kB\n"
        "VmSize:\t 3021500 kB\nVmRSS:\t   98765 kB\nThreads:\t27\n";
    EXPECT_EQ(ParseStatus(real), (StatusFields{1000, 1001, std::vector<std::uint32_t>{4, 24, 1001},
                                               27, 98765, 3021500, 0, 1}));

    // A kernel thread or zombie has no memory lines; an empty group list is a list; garbage
    // lines are skipped, and a group list with garbage is none.
    const std::string sparse =
        "Name:\tkworker/0:1\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
        "Groups:\t\nThreads:\t1\nVmRSS:\tlots\nno colon here\nThreads:\n"
        "NSpid:\t77\n";
    EXPECT_EQ(ParseStatus(sparse), (StatusFields{0, 0, std::vector<std::uint32_t>{}, 1,
                                                 std::nullopt, std::nullopt, 0, 77}));
    EXPECT_EQ(ParseStatus("Groups:\t1 x 3\n"), StatusFields{});

    // A short Uid line gives no effective id; a pid that is no positive number none at all.
    StatusFields odd;
    odd.RealUid = 5;
    EXPECT_EQ(ParseStatus("Uid:\t5\nNSpid:\t12\t0\n"), odd);
    EXPECT_EQ(ParseStatus(""), StatusFields{});
}

TEST(ParseCmdline, JoinsWordsWithSingleSpacesAndKeepsBytes) {
    using namespace std::string_literals;
    const struct {
        std::string raw;
        std::string joined;
    } cases[] = {
        {"java\0-Dvarn.home=/opt/rt\0Main\0"s, "java -Dvarn.home=/opt/rt Main"},
        {""s, ""},
        {"\0"s, ""},
        {"a\0\0b\0"s, "a  b"},  // an empty argument stays a word
        {"rewritten title without nul"s, "rewritten title without nul"},
        {"caf\xc3\xa9\0\xff\xfe\0"s, "caf\xc3\xa9 \xff\xfe"},  // not UTF-8: kept byte for byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(ParseCmdline(c.raw), c.joined);
    }
}

TEST(SearchPathIn, TakesTheFirstPathEntry) {
    using namespace std::string_literals;
    const struct {
        std::string environ;
        std::optional<std::string> want;
    } cases[] = {
        {"HOME=/root\0PATH=/usr/bin:/bin\0"s, "/usr/bin:/bin"},
        {"PATH=/a\0PATH=/b\0"s, "/a"},
        {"PATH="s, ""},
        {"XPATH=/x\0MYPATH=/y\0"s, std::nullopt},
        {"\0\0PATH=/z"s, "/z"},
        {"path=/lower\0"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environ);
        EXPECT_EQ(SearchPathIn(c.environ), c.want);
    }
}

}  // namespace
}  // namespace trevlin::platform
