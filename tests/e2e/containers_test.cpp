// A runtime in a container of the test's own making (mount and pid namespaces, a private /tmp,
// its home and JDK at paths that exist only inside), watched from this machine: `pids` describes
// it from its own files, the heap comes from its performance-data file, cpu, thread and conns
// read it from here, and jcmd from this machine takes its thread dump.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/containedRuntime.hpp"
#include "tests/support/runProgram.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::test {
namespace {

namespace fs = std::filesystem;

// The container's JDK names a Java 8 version in its release file, which this machine's JDK
// does not: a version in the record can only have come from the container's own file.
constexpr const char* containerRelease =
    "IMPLEMENTOR=\"Test\"\nJAVA_RUNTIME_VERSION=\"17.0.1+1\"\nJAVA_VERSION=\"1.8.0_402\"\n";

class Containers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto available = ContainedRuntime::Available();
        if (!available) {
            skipReason = new std::string(available.error().Message);
            return;
        }
        ContainedRuntimeOptions options;
        options.Release = containerRelease;
        options.Runtime.HeapFraction = 0.5;
        options.Runtime.Connections = 1;
        options.Runtime.IdleThreads = 40;
        options.Runtime.BusyThreads = 1;
        auto started = ContainedRuntime::Start(options);
        if (!started) {
            startError = new std::string(started.error().Message);
            return;
        }
        runtime = new ContainedRuntime(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete runtime;
        runtime = nullptr;
        delete skipReason;
        skipReason = nullptr;
        delete startError;
        startError = nullptr;
    }
    void SetUp() override {
        if (skipReason != nullptr) {
            GTEST_SKIP() << "no container here: " << *skipReason;
        }
        ASSERT_EQ(startError, nullptr) << *startError;
        ASSERT_NE(runtime, nullptr);
        pid = std::to_string(runtime->Pid());
    }

    // Runs one watch of the contained runtime that ends after its first occurrence, and returns
    // its log (colours removed) and the one report it wrote.
    static void watchOnce(const std::vector<std::string>& triggers, const std::string& action,
                          std::string& log, std::string& report) {
        TempDir dir;
        std::vector<std::string> args = {"--debug", "watch",   "-p", std::to_string(runtime->Pid()),
                                         "-c",      "1",       "-a", action,
                                         "-w",      dir.Path()};
        for (const auto& trigger : triggers) {
            args.insert(args.end(), {"-t", trigger});
        }
        const RunResult r = RunTrevlin(args);
        log = StripColours(r.Err);
        ASSERT_EQ(r.ExitStatus, 0) << log;
        std::vector<std::string> reports;
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            reports.push_back(entry.path().string());
        }
        ASSERT_EQ(reports.size(), 1u) << log;
        report = ReadFile(reports[0]);
    }

    static ContainedRuntime* runtime;
    static std::string* skipReason;
    static std::string* startError;
    std::string pid;
};
ContainedRuntime* Containers::runtime = nullptr;
std::string* Containers::skipReason = nullptr;
std::string* Containers::startError = nullptr;

TEST_F(Containers, PidsDescribesTheRuntimeFromItsOwnFiles) {
    ASSERT_FALSE(fs::exists(runtime->Root())) << "the container's paths must not exist here";
    const RunResult r = RunTrevlin({"--debug", "pids"});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_NE(r.Out.find(fmt::format("\n{} 4.2.2 {}\n", pid, runtime->Home())), std::string::npos)
        << r.Out << r.Err;
    const std::string log = StripColours(r.Err);
    EXPECT_NE(log.find(fmt::format("Process {} runs in another pid and mount namespace, as pid 1 "
                                   "there",
                                   pid)),
              std::string::npos)
        << log;
    // The record: JDK home, Java home and executable as the container names them, the Java
    // version from the container's release file, both applications, the owner by name.
    const std::string jdk = runtime->Jdk();
    EXPECT_NE(log.find(fmt::format(" {0} {0} {0}/bin/java 1.8.0_402 2}}", jdk)), std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("DEBU[0000] {{{} {}/bin/java -Dvarn.home={} ", pid, jdk,
                                   runtime->Home())
                           .substr(10)),
              std::string::npos)
        << log;
}

TEST_F(Containers, HeapFiresAndStaysQuietAsOnTheHost) {
    // Half the heap is held: above 20% fires, below 20% never does (the time trigger then ends
    // the watch, after the heap has been measured).
    std::string log;
    std::string report;
    // The action also learns the runtime's pid inside its namespace, and on the host.
    watchOnce({"heap>20"}, "printenv TREVLIN_NSPID TREVLIN_PID", log, report);
    const std::string source =
        fmt::format("HeapTrigger PID {0} reads the heap from /proc/{0}/root/tmp/hsperfdata_", pid);
    EXPECT_NE(log.find(source), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("Condition meet `When heap size (1.8.0_402) for PID {} is > "
                                   "20%`",
                                   pid)),
              std::string::npos)
        << log;
    EXPECT_TRUE(report.ends_with(fmt::format("\n\n1\n{}\n", pid))) << report;

    watchOnce({"heap<20", "time=2"}, "echo timed", log, report);
    EXPECT_NE(log.find(source), std::string::npos) << log;
    EXPECT_NE(log.find("HeapTrigger Max "), std::string::npos) << log;
    EXPECT_EQ(log.find("Condition meet `When heap size"), std::string::npos) << log;
    EXPECT_NE(log.find("Condition meet `Every 2s`"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERRO"), std::string::npos) << log;
}

TEST_F(Containers, CpuThreadsAndConnectionsAreReadFromHere) {
    // One busy thread, 40 idle ones beside the runtime's own, and one loopback connection (both
    // ends, and the listener).
    const struct {
        const char* trigger;
        const char* condition;
    } cases[] = {
        {"cpu>5", "When CPU usage for PID {} is > 5%"},
        {"thread>40", "When thread count for PID {} is > 40"},
        {"conns>2", "When number of connections for PID {} is > 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        std::string log;
        std::string report;
        watchOnce({c.trigger}, "echo fired", log, report);
        EXPECT_NE(log.find(fmt::format(
                      fmt::runtime(std::string("Condition meet `") + c.condition + "`"), pid)),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERRO"), std::string::npos) << log;
    }
}

TEST_F(Containers, JcmdFromHereTakesTheThreadDump) {
    const std::string jcmd = fs::canonical(TREVLIN_SAMPLE_JAVA).parent_path().string() + "/jcmd";
    std::string log;
    std::string report;
    watchOnce({"time=1"}, jcmd + " <PID> Thread.print", log, report);
    EXPECT_NE(log.find(fmt::format("Executing `{} {} Thread.print`", jcmd, pid)), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Can't execute configured action"), std::string::npos) << log;
    // The header names the runtime's own paths; the dump shows the runtime's threads.
    for (const std::string& line : std::vector<std::string>{
             fmt::format("\nprocess_id={}\n", pid),
             fmt::format("\nvarn_home={}\n", runtime->Home()), "\nvarn_version=4.2.2\n",
             fmt::format("\njava_exec={}/bin/java\n", runtime->Jdk()),
             fmt::format("\njava_sdkhome={}\n", runtime->Jdk()), "\njava_version=1.8.0_402\n",
             "\nnum_apps=2\n", "Full thread dump", "\"main\""}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
}

// Under a seccomp filter that answers openat2 with ENOSYS (systemd's for RestrictSUIDSGID=),
// the container's files are still read, inside its tree: the same record and report header.
TEST_F(Containers, WithoutOpenat2TheRuntimeIsDescribedFromItsOwnFiles) {
    const RunResult listed =
        RunProgram(TREVLIN_TEST_NO_OPENAT2, {TREVLIN_BINARY, "--script", "pids"});
    ASSERT_EQ(listed.ExitStatus, 0) << listed.Err;
    EXPECT_NE(listed.Out.find(fmt::format("\n{} 4.2.2 {}\n", pid, runtime->Home())),
              std::string::npos)
        << listed.Out << listed.Err;

    TempDir dir;
    const RunResult r = RunProgram(TREVLIN_TEST_NO_OPENAT2,
                                   {TREVLIN_BINARY, "watch", "--script", "-p", pid, "-t", "time=1",
                                    "-c", "1", "-o", "1", "-a", "echo fired", "-w", dir.Path()});
    ASSERT_EQ(r.ExitStatus, 0) << r.Err;
    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        reports.push_back(entry.path().string());
    }
    ASSERT_EQ(reports.size(), 1u) << r.Err;
    const std::string report = ReadFile(reports[0]);
    for (const std::string& line : std::vector<std::string>{
             fmt::format("\nvarn_home={}\n", runtime->Home()), "\nvarn_version=4.2.2\n",
             fmt::format("\njava_sdkhome={}\n", runtime->Jdk()), "\njava_version=1.8.0_402\n",
             "\nnum_apps=2\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
}

}  // namespace
}  // namespace trevlin::test
