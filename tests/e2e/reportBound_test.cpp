// `trevlin watch` with actions that write without end, through the built binary against the sample
// runtime: the report stops at --max-report and at --min-free while the output streams, with the
// line that says why, and the action counts as failed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/runProgram.hpp"
#include "tests/support/sharedRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mebibyte = 1024 * 1024;

class ReportBound : public SharedRuntimeTest {
protected:
    // A watch that fires once on the first check and runs action into a report in workDir.
    RunResult watchOnce(const std::string& action, const std::string& workDir,
                        const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"watch",    "--script", "-p", pid,    "-t",
                                         "thread>0", "-c",       "1",  "-o",   "1",
                                         "-a",       action,     "-w", workDir};
        args.insert(args.end(), more.begin(), more.end());
        return RunTrevlin(args);
    }

    // The action's output in a report: what follows the process block.
    static std::string outputOf(const std::string& report) {
        const auto at = report.find("-+\n\n");
        return at == std::string::npos ? report : report.substr(at + 4);
    }

    TempDir dir;
};

TEST_F(ReportBound, OutputPastTheBoundStopsTheActionAndFailsIt) {
    // Ignores the terminate request: only the kill five seconds later ends it.
    const std::string stubborn =
        WriteScript(dir, "stubborn.sh", "trap '' TERM\nwhile :; do echo stubborn; done\n");
    const struct {
        std::string name;
        std::string action;
        std::string bound;
        std::uint64_t kept;
        bool cut;
    } cases[] = {
        {"yes without end, 1M", "yes", "1M", mebibyte, true},
        {"a writer that ignores SIGTERM, 3000 bytes", stubborn, "3000", 3000, true},
        {"exactly the bound is no cut", "head -c 2097152 /dev/zero", "2M", 2 * mebibyte, false},
        {"0: no bound", "head -c 3145728 /dev/zero", "0", 3 * mebibyte, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const RunResult r = watchOnce(c.action, work.Path(), {"--max-report", c.bound});
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        const auto reports = ReportsOf(work.Path(), runtime->Pid());
        ASSERT_EQ(reports.size(), 1U) << err;
        const std::string output = outputOf(ReadFile(reports[0]));
        const std::string line =
            "[trevlin] Output cut at " + c.bound + ": the action was stopped\n";
        if (c.cut) {
            ASSERT_TRUE(output.ends_with(line)) << output.substr(output.size() - 200);
            // The bound, then the line on a line of its own.
            EXPECT_EQ(output.size(), c.kept + line.size() + (output[c.kept] == '\n' ? 1 : 0));
            EXPECT_NE(err.find("Can't execute configured action: " + c.action +
                               ", error: output cut at " + c.bound),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("WARN["), std::string::npos) << err;
        } else {
            EXPECT_EQ(output.size(), c.kept);
            EXPECT_EQ(err.find("Output cut"), std::string::npos) << err;
            EXPECT_EQ(err.find("Can't execute configured action"), std::string::npos) << err;
        }
    }
}

TEST_F(ReportBound, FreeSpaceBelowTheMinimumWhileTheOutputStreamsStopsTheAction) {
    const std::string small = dir.File("small");
    fs::create_directory(small);
    // 48 MiB, 24 of which must stay free: the action may start, and is stopped once it has
    // written between 24 and 32 MiB (the space is measured every 8 MiB).
    auto mounted = SmallFileSystem::Mount(small, 48 * 1024);
    if (!mounted) {
        GTEST_SKIP() << mounted.error().Message;
    }
    const RunResult r = watchOnce("yes", small, {"--min-free", "24", "--max-report", "0"});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    const std::string err = StripColours(r.Err);
    const auto reports = ReportsOf(small, runtime->Pid());
    ASSERT_EQ(reports.size(), 1U) << err;
    const std::string output = outputOf(ReadFile(reports[0]));
    EXPECT_TRUE(output.ends_with("\n[trevlin] Output cut: free space below --min-free\n"))
        << output.substr(output.size() - 200);
    EXPECT_GE(output.size(), 16 * mebibyte);
    EXPECT_LE(output.size(), 33 * mebibyte);
    EXPECT_NE(err.find("Can't execute configured action: yes, error: output cut: free space below "
                       "--min-free"),
              std::string::npos)
        << err;
    // The blocks below the minimum were never written.
    struct statvfs st {};
    ASSERT_EQ(::statvfs(small.c_str(), &st), 0);
    EXPECT_GE(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, 14 * mebibyte);
}

TEST(ReportBoundOptions, ABadSizeOrUserIsAUsageError) {
    const struct {
        std::vector<std::string> option;
        std::string message;
    } cases[] = {
        {{"--max-report", "10MB"},
         R"(invalid argument "10MB" for "--max-report" flag: size "10MB" is not a whole number )"
         R"(of bytes, K, M or G)"},
        {{"--max-report", "-1"},
         R"(invalid argument "-1" for "--max-report" flag: size "-1" is not a whole number of )"
         R"(bytes, K, M or G)"},
        {{"--action-user", "admin"},
         R"(invalid argument "admin" for "--action-user" flag: the one value is root)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option[1]);
        std::vector<std::string> args = {"watch", "--script", "-p", "1",
                                         "-a",    "echo",     "-t", "cpu>1"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const RunResult r = RunTrevlin(args);
        EXPECT_EQ(r.ExitStatus, 1) << r.Err;
        EXPECT_NE((r.Out + r.Err).find(c.message), std::string::npos) << r.Out << r.Err;
    }
}

}  // namespace
}  // namespace trevlin::test
