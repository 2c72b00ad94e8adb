// The packaged heap-dump helper as the action of the built binary, run by root against a runtime of
// uid 65534: a dump into a directory of the runtime's user is taken and checked, one the runtime
// cannot write fails the action with the helper's reason (jcmd itself says status 0 then), and a
// name taken before the dump or a relative directory is refused without a dump.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/runProgram.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"
#include "tests/support/watchFiles.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// Serves as the runtime's uid and as both owner and group of the directory it may write to.
constexpr std::uint32_t nobody = 65534;

// Mode 0755: uid 65534 may enter, read and execute, while only the owner, root here, may write.
constexpr fs::perms everyoneReads = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;

// Puts the directory of the sample runtime's java first, so a bare jcmd is looked up there before
// the inherited PATH.
std::string pathWithJdk() {
    return fs::path(TREVLIN_SAMPLE_JAVA).parent_path().string() + ":" +
           std::string(std::getenv("PATH"));
}

// Googletest builds a new fixture for each test, so each one gets its own directory and its own
// copy of the helper.
class HeapDumpHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a runtime of uid 65534";
        }
        // Without search permission here, uid 65534 could not reach even a subdirectory it owns,
        // and the case that should succeed would fail.
        fs::permissions(dir.Path(), everyoneReads);
        // The packaged file itself, where every user may run it.
        helper = dir.File("trevlin-heap-dump");
        fs::copy_file(std::string(TREVLIN_SOURCE_DIR) + "/packaging/trevlin-heap-dump", helper);
        // Set explicitly, so that running the helper does not depend on the mode bits in the
        // source tree.
        fs::permissions(helper, everyoneReads);
    }

    TempDir dir;
    std::string helper;
};

// One runtime serves both cases; only the directory handed to the helper differs between them.
TEST_F(HeapDumpHelper, TheDumpIsCheckedAfterJcmd) {
    SampleRuntimeOptions options;
    options.RunAsId = nobody;
    auto runtime = SampleRuntime::Start(options);
    ASSERT_TRUE(runtime) << runtime.error().Message;
    const std::string pid = std::to_string(runtime->Pid());

    const std::string runtimes = dir.File("runtimes");
    fs::create_directory(runtimes);
    ASSERT_EQ(::chown(runtimes.c_str(), nobody, nobody), 0);
    // Mode 0700 with uid 65534 as owner: the runtime can create the dump, and root can still
    // inspect it.
    fs::permissions(runtimes, fs::perms::owner_all);
    const std::string roots = dir.File("roots");
    fs::create_directory(roots);
    // Still owned by root, so the runtime can enter but not create a file, which forces the
    // failure.
    fs::permissions(roots, everyoneReads);

    const struct {
        std::string name;
        std::string dumps;
        bool dumped;
        // Ends at "_00_" because the rest of the report's name is known only after the run; it is
        // therefore searched for, not compared whole.
        std::string line;
    } cases[] = {
        {"a directory of the runtime's user", runtimes, true, ""},
        {"a directory the runtime cannot write", roots, false,
         "trevlin-heap-dump: no heap dump at " + roots + "/watch_pid" + pid + "_00_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, or the first case's report would break the count of one
        // in the second.
        TempDir work;
        RunOptions run;
        run.Env["PATH"] = pathWithJdk();
        const RunResult r = RunTrevlin({"watch", "--script", "-p", pid, "-t", "time=1", "-c", "1",
                                        "-o", "1", "-a", helper + " " + c.dumps, "-w", work.Path()},
                                       run);
        // The watch exits 0 even when its action fails, so the outcome has to be read from
        // standard error and the report.
        ASSERT_EQ(r.ExitStatus, 0) << r.Err;
        const std::string err = StripColours(r.Err);
        const auto reports = ReportsOf(work.Path(), runtime->Pid());
        ASSERT_EQ(reports.size(), 1U) << err;
        const std::string report = ReadFile(reports[0]);
        // The dump shares the report's stem: watch_pid42_00_x.txt pairs with
        // watch_pid42_00_x.hprof.
        const std::string dump = c.dumps + "/" + fs::path(reports[0]).stem().string() + ".hprof";
        if (c.dumped) {
            EXPECT_EQ(err.find("Can't execute configured action"), std::string::npos) << err;
            // symlink_status does not follow links, so a link to a regular file would not pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump))) << report;
            EXPECT_GT(fs::file_size(dump), 0U);
            EXPECT_NE(report.find("Heap dump file created"), std::string::npos) << report;
        } else {
            EXPECT_FALSE(fs::exists(dump));
            EXPECT_NE(report.find(c.line), std::string::npos) << report;
            EXPECT_NE(err.find("Can't execute configured action: " + helper + " " + c.dumps +
                               ", error: exit status 1"),
                      std::string::npos)
                << err;
        }
    }
}

// Runs the helper directly, setting by hand the variables it reads.
TEST_F(HeapDumpHelper, ATakenNameOrARelativeDirectoryTakesNoDump) {
    const std::string dumps = dir.File("dumps");
    fs::create_directory(dumps);
    const std::string elsewhere = dir.WriteFile("elsewhere", "");
    // Any pid: jcmd must not be reached. A jcmd on PATH that leaves a mark if it is.
    const std::string bin = dir.File("bin");
    fs::create_directory(bin);
    const std::string mark = dir.File("jcmd-ran");
    const std::string fakeJcmd = bin + "/jcmd";
    WriteFile(fakeJcmd, "#!/bin/sh\ntouch " + mark + "\n");
    // Without the execute bit a PATH lookup would pass over this script, and the missing mark
    // would prove nothing.
    fs::permissions(fakeJcmd, everyoneReads);
    const struct {
        std::string name;
        std::string argument;
        // Empty when the case plants nothing.
        std::string planted;
        bool link;
        int status;
        std::string line;
    } cases[] = {
        {"a link planted under the dump's name", dumps, "watch_pid1_00_x.hprof", true, 1,
         "trevlin-heap-dump: " + dumps +
             "/watch_pid1_00_x.hprof exists already: no dump was "
             "taken\n"},
        {"a file planted under the dump's name", dumps, "watch_pid1_00_x.hprof", false, 1,
         "trevlin-heap-dump: " + dumps +
             "/watch_pid1_00_x.hprof exists already: no dump was "
             "taken\n"},
        {"a relative directory", "dumps", "", false, 2,
         "trevlin-heap-dump: the dump directory dumps is not an absolute path\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.planted.empty()) {
            const std::string planted = dumps + "/" + c.planted;
            // Removes the link itself, not its target. Left in place, the first case's link would
            // make the second case write through it into elsewhere instead of planting a plain
            // file.
            fs::remove(planted);
            if (c.link) {
                fs::create_symlink(elsewhere, planted);
            } else {
                WriteFile(planted, "not a dump");
            }
        }
        RunOptions run;
        // The report's stem, watch_pid1_00_x, yields exactly the planted .hprof name.
        run.Env = {{"PATH", bin + ":/usr/bin:/bin"},
                   {"TREVLIN_PID", "1"},
                   {"TREVLIN_REPORT", dir.File("watch_pid1_00_x.txt")}};
        const RunResult r = RunProgram(helper, {c.argument}, run);
        EXPECT_EQ(r.ExitStatus, c.status) << r.Err;
        // Compared whole, so any extra output on standard error fails too.
        EXPECT_EQ(r.Err, c.line);
        EXPECT_FALSE(fs::exists(mark));
    }
}

}  // namespace
}  // namespace trevlin::test
