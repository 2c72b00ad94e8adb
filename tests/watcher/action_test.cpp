// The action against real child processes, and its report files on the real file system.
#include "watcher/action.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <string>

#include <gtest/gtest.h>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::watcher {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

processlocator::VarnProcess sampleProcess() {
    processlocator::VarnProcess p;
    p.Pid = 4242;
    p.VarnHome = "/opt/varn";
    p.VarnVersion = "7.2.1";
    p.JavaExec = "/usr/lib/jvm/17/bin/java";
    p.JavaHome = "/usr/lib/jvm/17";
    p.JavaSdkHome = "";
    p.JavaVersion = "17.0.9";
    p.AppsCount = 3;
    p.Owner = "varn";
    p.CurrentUser = "ops";
    p.TotalMem = 16384;
    p.CPUsCount = 8;
    p.MemoryReserved = 524288000;
    p.MemoryVirtual = 4294967296;
    return p;
}

// Written out in full so that a wrong dash count or a missing line shows as a byte difference.
constexpr std::string_view sampleBlock =
    "+ VARN PROCESS -=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"
    "=-=-=-=-=-\n"
    "process_id=4242\n"
    "varn_home=/opt/varn\n"
    "varn_version=7.2.1\n"
    "java_exec=/usr/lib/jvm/17/bin/java\n"
    "java_home=/usr/lib/jvm/17\n"
    "java_sdkhome=\n"
    "java_version=17.0.9\n"
    "num_apps=3\n"
    "user_owner=varn\n"
    "current_user=ops\n"
    "total_mem=16384\n"
    "total_cpu=8\n"
    "mem_reserved=524288000\n"
    "mem_virtual=4294967296\n"
    "+-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"
    "=-=-"
    "=-=-=-+\n"
    "\n";

class ActionTest : public ::testing::Test {
protected:
    platform::LinuxCommandRunner runner;
    platform::LinuxFiles files;
    TempDir dir;
    LogCapture log;

    Action makeAction(std::string script) {
        Action action(runner, files);
        action.Script = std::move(script);
        action.WorkDir = dir.Path();
        return action;
    }
};

TEST_F(ActionTest, RunSplitsAtWhitespaceAndKeepsOutputAlsoOnFailure) {
    WriteFile(dir.File("interleave.sh"), "printf a; printf b >&2; printf c\n");
    WriteFile(dir.File("fail.sh"), "echo partial; exit 2\n");
    struct Case {
        std::string script;
        bool ok;
        std::string output;
    };
    const Case cases[] = {
        {"printf %s-%s  a \t b", true, "a-b"},
        // Trailing whitespace gives one empty last argument.
        {"printf [%s] x ", true, "[x][]"},
        {"sh " + dir.File("interleave.sh"), true, "abc"},
        {"sh " + dir.File("fail.sh"), false, "partial\n"},
        // Leading whitespace makes the program name empty: nothing starts, nothing is captured.
        {" printf x", false, ""},
        {"trevlin-no-such-program --flag", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Action action = makeAction(c.script);
        action.Output = "left over from an earlier run";
        const auto ran = action.Run();
        EXPECT_EQ(ran.has_value(), c.ok) << (ran ? "" : ran.error().Message);
        EXPECT_EQ(action.Output, c.output);
    }
}

TEST_F(ActionTest, ReportHoldsProcessBlockThenOutputWithOwnerOnlyMode) {
    const processlocator::VarnProcess process = sampleProcess();
    Action action = makeAction("unused");
    action.VarnProcess = &process;
    action.Output = "thread dump\n\x01\xff binary tail";

    const std::string path = action.OutputToFile("report.txt");

    EXPECT_EQ(path, dir.Path() + "/report.txt");
    EXPECT_EQ(ReadFile(path), std::string(sampleBlock) + action.Output);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ActionTest, ReportWithoutProcessHoldsOnlyOutput) {
    Action action = makeAction("unused");
    action.Output = "only this";
    EXPECT_EQ(ReadFile(action.OutputToFile("r.txt")), "only this");
}

TEST_F(ActionTest, ReportNeverGoesIntoAFileThatExists) {
    const std::string path = dir.File("again.txt");
    WriteFile(path, std::string(4096, 'x'));
    Action action = makeAction("unused");
    action.Output = "short";
    EXPECT_EQ(action.OutputToFile("again.txt"), dir.File("again-1.txt"));
    EXPECT_EQ(ReadFile(dir.File("again-1.txt")), "short");
    EXPECT_EQ(ReadFile(path), std::string(4096, 'x'));
}

/// Lets this process write files of at most one byte (writes beyond fail with EFBIG instead of
/// raising SIGXFSZ) until the guard goes.
class OneByteFiles {
public:
    OneByteFiles() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{1, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~OneByteFiles() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
    }
    OneByteFiles(const OneByteFiles&) = delete;
    OneByteFiles& operator=(const OneByteFiles&) = delete;

private:
    rlimit saved{};
    sighandler_t previous = SIG_DFL;
};

TEST_F(ActionTest, FailuresAreLoggedAndPathStillReturned) {
    const processlocator::VarnProcess process = sampleProcess();
    const std::string missing = dir.File("missing");
    struct Case {
        std::string workDir;
        const processlocator::VarnProcess* process;
        std::string error;
    };
    // With files limited to one byte the block, or else the output, fails after its first byte.
    const std::string report = dir.File("r.txt");
    const Case cases[] = {
        {missing, &process,
         "ERRO Error opening file " + missing + "/r.txt, creating " + missing +
             "/r.txt failed: No such file or directory"},
        {dir.Path(), &process,
         "ERRO Error written varn process to file " + report + ", writing " + report +
             " failed: File too large"},
        {dir.Path(), nullptr,
         "ERRO Error written action output to file " + report + ", writing " + report +
             " failed: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::filesystem::remove(report);
        LogCapture captured;
        Action action = makeAction("unused");
        action.WorkDir = c.workDir;
        action.VarnProcess = c.process;
        action.Output = "out";
        {
            const OneByteFiles limited;
            EXPECT_EQ(action.OutputToFile("r.txt"), c.workDir + "/r.txt");
        }
        EXPECT_EQ(captured.Entries(), std::vector<std::string>{c.error});
    }
}

}  // namespace
}  // namespace trevlin::watcher
