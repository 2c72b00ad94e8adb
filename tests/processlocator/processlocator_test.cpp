// Discovery: each step on command lines and installation layouts made in temporary directories,
// the whole scan over a scripted process table, and the real sample runtime end to end.
#include "processlocator/processlocator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/host.hpp"
#include "platform/linux/processFacts.hpp"
#include "processlocator/detail.hpp"
#include "processlocator/discoverySteps.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/fakes/gate.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/fakes/scriptedRunner.hpp"
#include "tests/support/logCapture.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::processlocator {
namespace {

namespace fs = std::filesystem;
using namespace detail;

// This machine's own tree, as discovery reads it.
const platform::LinuxFiles hostFiles;

// Creates empty files (and their directories) below root.
void touch(const std::string& root, std::initializer_list<std::string> names) {
    for (const auto& name : names) {
        fs::create_directories(fs::path(root + "/" + name).parent_path());
        test::WriteFile(root + "/" + name, "");
    }
}

TEST(GetVarnHome, TakesTheFirstFlagWordSplitAtSpacesAndEquals) {
    const struct {
        const char* cmd;
        const char* home;
    } cases[] = {
        {"java -Xmx1g -Dvarn.home=/opt/rt Main", "/opt/rt"},
        {"java -Dvarn.home=\"/opt/rt/varn-4.2\" Main", "/opt/rt/varn-4.2"},
        {"java -Dvarn.home=/opt/Program Files/rt Main", "/opt/Program"},
        {"java -Dvarn.home=/opt/a=b/rt Main", "/opt/a"},
        {"java -Dvarn.home= Main", ""},
        {"java -Dvarn.home=\" Main", ""},
        {"java  \t-Dvarn.home=/opt/rt\t Main", "/opt/rt"},  // words are trimmed
        {"java -Dvarn.home=/first -Dvarn.home=/second", "/first"},
        {"java -Dvarn.home -Dvarn.home=/later", "/later"},  // no "=": no value, look further
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto home = getVarnHome(c.cmd);
        ASSERT_TRUE(home) << home.error().Message;
        EXPECT_EQ(*home, c.home);
    }
    for (const char* cmd : {"java Main", "java -Dvarn.home", "java -Dvarn.home.x"}) {
        SCOPED_TRACE(cmd);
        const auto home = getVarnHome(cmd);
        ASSERT_FALSE(home);
        EXPECT_EQ(home.error().Message, std::string("Error infering VARN_HOME from ") + cmd);
    }
}

TEST(GetVarnVersion, TheFirstBootModuleOfEitherKindDecides) {
    const struct {
        std::initializer_list<std::string> modules;
        const char* version;  // nullptr: no version
    } cases[] = {
        {{"varn-module-boot-ee-4.2.0.jar", "varn-module-boot-ee-4.1.5.jar"}, "4.1.5"},
        {{"varn-module-boot-gw-2.1.0.jar"}, "gw-2.1.0"},
        {{"varn-module-boot-ee-4.2.2-HF1.jar"}, "4.2.2-hf1"},
        {{"varn-module-boot-EE-5.0.jar"}, "5.0"},
        {{"varn-module-boot-ee-4.2.2-RÉLEASE.jar"}, "4.2.2-rélease"},
        {{"varn-module-boot-4.3.0.jar", "varn-module-boot-gw-1.0.jar"}, "gw-1.0"},
        {{"varn-module-boot-ee-3.jar", "varn-module-boot-gw-1.jar"}, "3"},
        {{"varn-module-boot-ee-1.jar.jar"}, "1.jar"},
        {{"varn-module-boot-4.3.0.jar", "varn-module-boot-ee-4.2.2.txt"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        touch(home.Path(), {"lib/other.jar"});
        for (const auto& m : c.modules) {
            touch(home.Path(), {"lib/boot/" + m});
        }
        SCOPED_TRACE(c.version ? c.version : "none");
        const auto version = getVarnVersion(home.Path(), hostFiles);
        if (c.version) {
            ASSERT_TRUE(version) << version.error().Message;
            EXPECT_EQ(*version, c.version);
        } else {
            ASSERT_FALSE(version);
            EXPECT_EQ(version.error().Message, "Couldn't find varn-module-boot-ee-*.jar in " +
                                                   home.Path() + " to determinate the version");
        }
    }
}

TEST(GetVarnVersion, LogsTheMatchedModules) {
    test::TempDir home;
    touch(home.Path(),
          {"lib/boot/varn-module-boot-gw-2.jar", "lib/boot/varn-module-boot-ee-1.jar"});
    const std::string boot = home.Path() + "/lib/boot/";
    {
        test::LogCapture log(true);
        ASSERT_TRUE(getVarnVersion(home.Path(), hostFiles));
        EXPECT_EQ(log.Entries(),
                  std::vector<std::string>{"DEBU Found varn-module-boot-ee-*.jar files [" + boot +
                                           "varn-module-boot-ee-1.jar " + boot +
                                           "varn-module-boot-gw-2.jar]"});
    }
    test::LogCapture log(true);
    EXPECT_FALSE(getVarnVersion(home.File("nothing"), hostFiles));
    EXPECT_EQ(log.Entries(),
              std::vector<std::string>{"DEBU Found varn-module-boot-ee-*.jar files []"});
}

TEST(CountApplicationsRunning, CountsAnchorFiles) {
    test::TempDir home;
    touch(home.Path(), {"apps/a-anchor.txt", "apps/b-anchor.txt", "apps/notes.txt",
                        "apps/sub/c-anchor.txt", "d-anchor.txt"});
    EXPECT_EQ(countApplicationsRunning(home.Path(), hostFiles).value_or(-1), 2);
    EXPECT_EQ(countApplicationsRunning(home.Path() + "/./", hostFiles).value_or(-1), 2);
    EXPECT_EQ(countApplicationsRunning(home.File("apps"), hostFiles).value_or(-1), 0);
    EXPECT_EQ(countApplicationsRunning(home.File("missing"), hostFiles).value_or(-1), 0);
    const auto empty = countApplicationsRunning("", hostFiles);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message, "Varn home is required");
}

TEST(JavaExecutable, FirstWordAndTwoLevelsUp) {
    const struct {
        const char* cmd;
        const char* exe;
        const char* home;
    } cases[] = {
        {"/usr/lib/jvm/jdk-17/bin/java -Dvarn.home=/rt Main", "/usr/lib/jvm/jdk-17/bin/java",
         "/usr/lib/jvm/jdk-17"},
        {"/opt/jdk1.8.0_201/jre/bin/java -cp x", "/opt/jdk1.8.0_201/jre/bin/java",
         "/opt/jdk1.8.0_201/jre"},
        {"\"/opt/my jdk/bin/java\" -cp x", "\"/opt/my", "\""},
        {"java -cp x", "java", "."},
        {"/java", "/java", "/"},
        {"\t/jdk/bin/java\t -cp", "/jdk/bin/java", "/jdk"},
        {" java", "", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(inferJavaExe(c.cmd), c.exe);
        EXPECT_EQ(getJavaHome(inferJavaExe(c.cmd)), c.home);
    }
}

TEST(InferJavaSdkHome, FindsJdkLayoutsAndRejectsAJre) {
    test::TempDir tmp;
    const std::string root = tmp.Path();
    touch(root, {"jdk8/jre/bin/java", "jdk8/lib/tools.jar", "jdk8/bin/jstat",  // JDK 8 + its JRE
                 "jdk17/bin/java", "jdk17/bin/jstat",                          // JDK 9 and later
                 "tools/jdk/lib/tools.jar", "tools/jdk/inner/home/bin/java",  // found two levels up
                 "jre17/bin/java", "jre17/lib/modules",                       // stand-alone JRE
                 "linked/bin/java", "other/bin/jstat"});
    fs::create_symlink(root + "/other/bin/jstat", root + "/linked/bin/jstat");

    const struct {
        std::string javaHome;
        std::string sdk;  // empty: none
    } cases[] = {
        {root + "/jdk8/jre", root + "/jdk8"},
        {root + "/jdk8", root + "/jdk8"},
        {root + "/jdk17", root + "/jdk17"},
        {root + "/tools/jdk/inner/home", root + "/tools/jdk"},
        {root + "/jre17", ""},
        {root + "/linked", ""},  // a jstat that only links elsewhere is not this JDK's
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.javaHome);
        const auto sdk = inferJavaSdkHome(c.javaHome, hostFiles);
        if (!c.sdk.empty()) {
            ASSERT_TRUE(sdk) << sdk.error().Message;
            EXPECT_EQ(*sdk, c.sdk);
        } else {
            ASSERT_FALSE(sdk) << *sdk;
            EXPECT_EQ(sdk.error().Message, "Can't infer SDK patch from JAVA_HOME " + c.javaHome +
                                               ". Probably it's a JRE version");
        }
    }
}

TEST(JavaVersionFrom, LeftmostMatchOfTheJava8Pattern) {
    const struct {
        const char* output;
        const char* version;
    } cases[] = {
        {"java version \"1.8.0_201\"\nJava(TM) SE Runtime Environment (build 1.8.0_201-b09)\n",
         "1.8.0_201"},
        {"openjdk version \"1.7.0_95\"\n", "1.7.0_95"},
        {"openjdk version \"11.0.2\" 2019-01-15\n", ""},
        {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK 64-Bit Server VM (build 17.0.15+6)\n",
         ""},
        {"x1a8b__9y", "1a8b__9"},      // the dots match any character
        {"1\n8\n0 1.8.0", "1\n8\n0"},  // a line break too
        {"1\xc3\xa9"
         "8.0_1",
         "1\xc3\xa9"
         "8.0_1"},  // a dot takes a whole character
        {"1.8.x 1.7.5", "1.7.5"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto version = javaVersionFrom(platform::RunOutcome{c.output, std::nullopt}, "cmd");
        ASSERT_TRUE(version);
        EXPECT_EQ(*version, c.version);
    }
    const auto failed = javaVersionFrom(
        platform::RunOutcome{"java version \"1.8.0_1\"", util::Error{"exit status 1"}},
        "/jdk/bin/java -Dvarn.home=/rt");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message,
              "Error infering JAVA_HOME from /jdk/bin/java -Dvarn.home=/rt");
}

TEST(ReleaseJavaVersion, TheJavaVersionLineThroughTheJava8Pattern) {
    const struct {
        const char* release;
        const char* version;  // nullptr: no JAVA_VERSION line
    } cases[] = {
        {"IMPLEMENTOR=\"Azul\"\nJAVA_VERSION=\"1.8.0_402\"\nOS_NAME=\"Linux\"\n", "1.8.0_402"},
        {"JAVA_VERSION=\"1.7.0_80\"\r\n", "1.7.0_80"},
        {"JAVA_VERSION=1.8.0_5", "1.8.0_5"},
        {"JAVA_VERSION=\"17.0.15\"\n", ""},  // Java 9 and later: empty, as from "-version"
        // Only the JAVA_VERSION line counts, the first one decides.
        {"JAVA_RUNTIME_VERSION=\"1.8.0_1-b1\"\nJAVA_VERSION=\"11.0.2\"\n", ""},
        {"JAVA_VERSION=\"1.8.0_1\"\nJAVA_VERSION=\"1.7.0_2\"\n", "1.8.0_1"},
        {"", nullptr},
        {"JAVA_RUNTIME_VERSION=\"1.8.0_1-b1\"\n", nullptr},
        {"# JAVA_VERSION=\"1.8.0_1\"\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        const auto version = releaseJavaVersion(c.release);
        if (c.version == nullptr) {
            EXPECT_FALSE(version);
        } else {
            ASSERT_TRUE(version) << version.error().Message;
            EXPECT_EQ(*version, c.version);
        }
    }
}

TEST(GetJavaVersion, RunsTheFirstWordWithVersionCapturingStandardError) {
    fakes::ScriptedRunner runner;
    runner.Outcomes["/jdk8/bin/java"] = {"java version \"1.8.0_201\"\n", std::nullopt};
    EXPECT_EQ(getJavaVersion("/jdk8/bin/java -Dvarn.home=/rt Main", runner).value_or("?"),
              "1.8.0_201");
    ASSERT_EQ(runner.Requests.size(), 1u);
    EXPECT_EQ(runner.Requests[0].Args, (std::vector<std::string>{"/jdk8/bin/java", "-version"}));
    EXPECT_EQ(runner.Requests[0].Capture, platform::Capture::StandardErrorOnly);

    // A quoted path with a space cannot be started: its first word is cut at the space.
    const auto quoted = getJavaVersion("\"/opt/my jdk/bin/java\" -Dvarn.home=/rt", runner);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(runner.Requests.back().Program, "\"/opt/my");
}

TEST(VarnProcess, TextForms) {
    VarnProcess p;
    p.Pid = 4711;
    p.Cmd = "java -Dvarn.home=\"/rt\"\t<x>";
    p.VarnHome = "/rt";
    p.VarnVersion = "4.2.2";
    p.MemoryReserved = 1024;
    p.MemoryVirtual = 18446744073709551615u;
    p.CPUsCount = 2;
    p.TotalMem = 15936;
    p.ThreadCount = 27;
    p.Owner = "varn";
    p.CurrentUser = "varn";
    p.JavaHome = "/jdk";
    p.JavaSdkHome = "/jdk";
    p.JavaExec = "/jdk/bin/java";
    p.AppsCount = 2;

    EXPECT_EQ(p.StringPid(), "4711");
    EXPECT_EQ(p.ToJSON(),
              "{\n"
              "\t\"pid\": 4711,\n"
              "\t\"varn_cmd\": \"java -Dvarn.home=\\\"/rt\\\"\\t<x>\",\n"
              "\t\"varn_home\": \"/rt\",\n"
              "\t\"varn_version\": \"4.2.2\",\n"
              "\t\"memory_reserved\": 1024,\n"
              "\t\"memory_virtual\": 18446744073709551615,\n"
              "\t\"cpus_count\": 2,\n"
              "\t\"total_memory\": 15936,\n"
              "\t\"thread_count\": 27,\n"
              "\t\"user_owner\": \"varn\",\n"
              "\t\"current_user\": \"varn\",\n"
              "\t\"java_home\": \"/jdk\",\n"
              "\t\"java_sdk_home\": \"/jdk\",\n"
              "\t\"java_exec\": \"/jdk/bin/java\",\n"
              "\t\"java_version\": \"\",\n"
              "\t\"apps_count\": 2\n"
              "}");
    EXPECT_EQ(p.ToValueString(),
              "{4711 java -Dvarn.home=\"/rt\"\\t<x> /rt 4.2.2 1024 18446744073709551615 2 15936 27 "
              "varn varn /jdk /jdk /jdk/bin/java  2}");

    p.Cmd = "java \xff\xfe";  // not UTF-8: still valid JSON
    EXPECT_NE(p.ToJSON().find("\"varn_cmd\": \"java \xef\xbf\xbd\xef\xbf\xbd\""),
              std::string::npos);
}

// The first two steps on their own: which processes are runtimes, and which query each one gets.
TEST(DiscoverySteps, CandidatesAndTheirQueries) {
    fakes::FakeProcessFacts facts;
    const platform::UserIdentity alice{1000, 1000, {}};
    const platform::NamespaceFacts contained{7, true, true};
    facts.Processes[1] = {.Cmd = "/jdk/bin/java -Dvarn.home=/a Main", .Identity = alice};
    facts.Processes[2] = {.Cmd = "/usr/bin/python3 tool.py"};           // not a runtime
    facts.Processes[3] = {.Cmd = "/jdk/bin/java -Dvarn.home=/b Main"};  // owner unknown
    facts.Processes[4] = {.Cmd = "bin/java -Dvarn.home=/c Main",
                          .Identity = alice,
                          .NotOwnProgram = "\"bin/java\" is not the program the process runs"};
    facts.Processes[5] = {.Cmd = "/links/java -Dvarn.home=/d Main", .Identity = alice};
    facts.Processes[6] = {
        .Cmd = "/jdk/bin/java -Dvarn.home=/e Main", .Identity = alice, .Namespaces = contained};
    facts.ProgramFiles["/jdk/bin/java"] = {1, 1};
    facts.ProgramFiles["/links/java"] = {1, 1};

    std::vector<Candidate> candidates = FindCandidates(facts, {1, 2, 3, 4, 5, 6, 9});
    ASSERT_EQ(candidates.size(), 5u);
    const std::vector<VersionQuery> queries = PlanQueries(candidates, facts);
    ASSERT_EQ(queries.size(), 1u);  // one file, one owner
    EXPECT_EQ(queries[0].Program, "/jdk/bin/java");
    EXPECT_EQ(queries[0].Identity, alice);
    const struct {
        std::int32_t pid;
        std::optional<std::size_t> query;
        std::string noQuery;
    } expected[] = {
        {1, 0, ""},
        {3, std::nullopt, "its owner is unknown, "},
        {4, std::nullopt, "\"bin/java\" is not the program the process runs"},
        {5, 0, ""},
        {6, std::nullopt, ""},  // contained: its release file tells instead
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].pid);
        EXPECT_EQ(candidates[i].Pid, expected[i].pid);
        EXPECT_EQ(candidates[i].Query, expected[i].query);
        EXPECT_TRUE(candidates[i].NoQuery.starts_with(expected[i].noQuery))
            << candidates[i].NoQuery;
        EXPECT_EQ(candidates[i].NoQuery.empty(), expected[i].noQuery.empty());
    }
}

class DetectVarnProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        touch(home.Path(),
              {"lib/boot/varn-module-boot-ee-4.2.2.jar", "apps/a-anchor.txt", "apps/b-anchor.txt"});
        touch(jdk.Path(), {"bin/java", "bin/jstat"});
        java = jdk.Path() + "/bin/java";
        runner.Outcomes[java] = {"java version \"1.8.0_201\"\n", std::nullopt};
        host.MemoryAnswer = (std::uint64_t{16} << 30) + 12345;  // the fraction is dropped
        host.ProcessorsAnswer = 6;
        facts.User = "me";
    }

    test::TempDir home;
    test::TempDir jdk;
    std::string java;
    fakes::FakeProcessFacts facts;
    fakes::FakeHost host;
    fakes::ScriptedRunner runner;
};

TEST_F(DetectVarnProcessesTest, DescribesEveryRuntimeAndSkipsTheRest) {
    const std::string runtimeCmd = java + " -Dvarn.home=" + home.Path() + " Main";
    facts.Processes[10] = {.Cmd = java + " -jar tool.jar"};
    facts.Processes[11] = {.Cmd = "/opt/JAVA -Dvarn.home=" + home.Path()};  // no lower-case java
    facts.Processes[12] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Memory = platform::MemoryUsage{1000, 2000},
                           .Threads = 27,
                           .Owner = "varn",
                           .Identity = platform::UserIdentity{1000, 1001, {1001, 27}}};
    facts.Processes[13] = {};  // command line unreadable: left out
    // Another user's runtime: no executable path, memory, threads or owner. Its command line is
    // not UTF-8 and names a home that does not exist. Without its owner's identity its Java is
    // not run.
    facts.Processes[14] = {.Cmd = java + " -Dvarn.home=/nowhere/\xff Main"};
    facts.Processes[15] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Threads = 30,
                           .Owner = "me",
                           .Identity = platform::UserIdentity{1000, 1001, {1001, 27}}};

    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);

    VarnProcess first;
    first.Pid = 12;
    first.Cmd = runtimeCmd;
    first.VarnHome = home.Path();
    first.VarnVersion = "4.2.2";
    first.MemoryReserved = 1000;
    first.MemoryVirtual = 2000;
    first.CPUsCount = 6;
    first.TotalMem = 16384;
    first.ThreadCount = 27;
    first.Owner = "varn";
    first.CurrentUser = "me";
    first.JavaHome = jdk.Path();
    first.JavaSdkHome = jdk.Path();
    first.JavaExec = java;
    first.JavaVersion = "1.8.0_201";
    first.AppsCount = 2;
    EXPECT_EQ((*found)[0], first);

    const VarnProcess& other = (*found)[1];
    EXPECT_EQ(other.Pid, 14);
    EXPECT_EQ(other.JavaExec, java);  // from the command line's first word
    EXPECT_EQ(other.JavaSdkHome, jdk.Path());
    EXPECT_EQ(other.VarnHome, "/nowhere/\xff");
    EXPECT_EQ(other.VarnVersion, "");
    EXPECT_EQ(other.AppsCount, 0);
    EXPECT_EQ(other.Owner, "");
    EXPECT_EQ(other.ThreadCount, 0);
    EXPECT_EQ(other.MemoryReserved, 0u);
    EXPECT_EQ(other.JavaVersion, "");
    EXPECT_EQ(other.CurrentUser, "me");
    EXPECT_EQ(other.TotalMem, 16384u);

    EXPECT_EQ((*found)[2].Pid, 15);
    // Two runtimes of one owner on one Java: one "-version" run, as that owner, bounded.
    ASSERT_EQ(runner.Requests.size(), 1u);
    const platform::RunRequest& query = runner.Requests[0];
    EXPECT_EQ(query.Identity, (platform::UserIdentity{1000, 1001, {1001, 27}}));
    EXPECT_EQ(query.TimeLimit, std::chrono::seconds(5));
    EXPECT_EQ(query.OutputLimit, 64u * 1024u);
    // The runtime's own program, opened, gets nothing of ours and is killed without a grace.
    EXPECT_NE(query.Opened, nullptr);
    EXPECT_TRUE(query.MinimalEnvironment);
    EXPECT_EQ(query.WorkingDirectory, "/");
    EXPECT_EQ(query.Umask, 077u);
    EXPECT_TRUE(query.Contained);
    EXPECT_EQ(query.KillDelay, std::chrono::milliseconds(0));
}

// A first word that does not lead, as the runtime resolved it, to the runtime's own executable
// is never run: the version stays empty and the debug log says why.
TEST_F(DetectVarnProcessesTest, OnlyTheRuntimesOwnProgramIsRun) {
    const std::string runtimeCmd = java + " -Dvarn.home=" + home.Path() + " Main";
    facts.Processes[30] = {.Cmd = runtimeCmd,
                           .Identity = platform::UserIdentity{1000, 1000, {}},
                           .NotOwnProgram = "\"bin/java\" is not the program the process runs"};
    facts.Processes[31] = {.Cmd = runtimeCmd, .Identity = platform::UserIdentity{1000, 1000, {}}};
    test::LogCapture log(true);
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].JavaVersion, "");
    EXPECT_EQ((*found)[1].JavaVersion, "1.8.0_201");
    EXPECT_EQ(runner.Requests.size(), 1u);
    EXPECT_TRUE(
        log.Has("DEBU Java version of process 30 not queried: \"bin/java\" is not the "
                "program the process runs"));
}

TEST_F(DetectVarnProcessesTest, EachOwnerOfOneJavaIsAskedAsItselfOrNotAtAll) {
    const std::string runtimeCmd = java + " -Dvarn.home=" + home.Path() + " Main";
    const platform::UserIdentity alice{1000, 1000, {}};
    const platform::UserIdentity bob{1001, 1001, {}};
    facts.Processes[20] = {.Cmd = runtimeCmd, .Identity = alice};
    facts.Processes[21] = {.Cmd = runtimeCmd, .Identity = bob};
    facts.Processes[22] = {.Cmd = runtimeCmd, .Identity = alice};
    test::LogCapture log(true);
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    // The runs go side by side, in either order.
    ASSERT_EQ(runner.Requests.size(), 2u);
    std::set<std::uint32_t> users;
    for (const auto& request : runner.Requests) {
        ASSERT_TRUE(request.Identity.has_value());
        EXPECT_TRUE(*request.Identity == alice || *request.Identity == bob);
        users.insert(request.Identity->Uid);
    }
    EXPECT_EQ(users, (std::set<std::uint32_t>{1000, 1001}));

    // This tool may not take the owner's identity: no version, and the debug log says why.
    runner.Requests.clear();
    runner.Outcomes[java] = {"", util::Error{"running as user 1000 failed: not root", 1},
                             platform::RunEnding::NotPermitted};
    const auto skipped = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(skipped);
    EXPECT_EQ((*skipped)[0].JavaVersion, "");
    EXPECT_TRUE(
        log.Has("DEBU Java version of process 20 not queried: running as user 1000 "
                "failed: not root"));
}

TEST_F(DetectVarnProcessesTest, MachineFactsThatFailLeaveFieldsEmpty) {
    facts.Processes[7] = {.Cmd = "java -Dvarn.home=" + home.Path(), .Owner = "x"};
    host.MemoryAnswer = util::Result<std::uint64_t>(util::Fail("no memory size"));
    facts.User.reset();
    // "java" itself cannot be started here: no version.
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].TotalMem, 0u);
    EXPECT_EQ((*found)[0].CurrentUser, "");
    EXPECT_EQ((*found)[0].JavaVersion, "");
    EXPECT_EQ((*found)[0].JavaExec, "java");
    EXPECT_EQ((*found)[0].JavaHome, ".");
    EXPECT_EQ((*found)[0].VarnVersion, "4.2.2");
}

// A runtime in a container names paths of its own tree, which here may name other files or
// none. Its command line names the paths of this machine's home and JDK on purpose: what is
// found must come from the container's tree, and its java must not be started.
TEST_F(DetectVarnProcessesTest, AContainedRuntimeIsDescribedFromItsOwnTree) {
    const std::string runtimeCmd = java + " -Dvarn.home=" + home.Path() + " Main";
    const std::map<std::string, std::string> ownTree = {
        {home.Path() + "/lib/boot/varn-module-boot-ee-5.0.1.jar", ""},
        {home.Path() + "/apps/x-anchor.txt", ""},
        {home.Path() + "/apps/y-anchor.txt", ""},
        {home.Path() + "/apps/z-anchor.txt", ""},
        {jdk.Path() + "/bin/jstat", ""},
        {jdk.Path() + "/release", "JAVA_VERSION=\"1.8.0_402\"\n"},
    };
    const platform::UserIdentity owner{4711, 4711, {}};
    facts.Processes[30] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Owner = "4711",
                           .Identity = owner,
                           .Namespaces = platform::NamespaceFacts{1, true, true},
                           .RootFiles = ownTree};
    // Without a release file, and with a tree that cannot be opened.
    std::map<std::string, std::string> noRelease = ownTree;
    noRelease.erase(jdk.Path() + "/release");
    facts.Processes[31] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Identity = owner,
                           .Namespaces = platform::NamespaceFacts{2, true, true},
                           .RootFiles = noRelease};
    facts.Processes[32] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Identity = owner,
                           .Namespaces = platform::NamespaceFacts{3, true, true}};
    // Only in another pid namespace: its files are this machine's, its java is asked.
    facts.Processes[33] = {.Cmd = runtimeCmd,
                           .Exe = java,
                           .Identity = owner,
                           .Namespaces = platform::NamespaceFacts{7, true, false}};
    test::LogCapture log(true);
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 4u);

    const VarnProcess& contained = (*found)[0];
    EXPECT_EQ(contained.VarnHome, home.Path());
    EXPECT_EQ(contained.VarnVersion, "5.0.1");
    EXPECT_EQ(contained.AppsCount, 3);
    EXPECT_EQ(contained.JavaExec, java);
    EXPECT_EQ(contained.JavaSdkHome, jdk.Path());
    EXPECT_EQ(contained.JavaVersion, "1.8.0_402");
    EXPECT_EQ(contained.Owner, "4711");
    EXPECT_EQ(contained.NsPid, 1);
    EXPECT_TRUE(contained.OtherPidNamespace);
    EXPECT_TRUE(contained.OtherMountNamespace);
    EXPECT_TRUE(log.Has("DEBU Process 30 runs in another pid and mount namespace, as pid 1 there"));
    // The boot modules are listed by the runtime's own paths.
    EXPECT_TRUE(log.Has("DEBU Found varn-module-boot-ee-*.jar files [" + home.Path() +
                        "/lib/boot/varn-module-boot-ee-5.0.1.jar]"));

    EXPECT_EQ((*found)[1].JavaVersion, "");
    EXPECT_EQ((*found)[1].VarnVersion, "5.0.1");
    EXPECT_TRUE(log.Has("DEBU Java version of process 31 not found: reading " + jdk.Path() +
                        "/release failed: No such file or directory"));

    const VarnProcess& unreachable = (*found)[2];
    EXPECT_EQ(unreachable.VarnHome, home.Path());
    EXPECT_EQ(unreachable.VarnVersion, "");
    EXPECT_EQ(unreachable.AppsCount, 0);
    EXPECT_EQ(unreachable.JavaSdkHome, "");
    EXPECT_EQ(unreachable.JavaVersion, "");
    EXPECT_TRUE(
        log.Has("DEBU Files of process 32 are out of reach: OpenRootView: not readable "
                "for process 32"));

    const VarnProcess& pidOnly = (*found)[3];
    EXPECT_EQ(pidOnly.VarnVersion, "4.2.2");
    EXPECT_EQ(pidOnly.AppsCount, 2);
    EXPECT_EQ(pidOnly.JavaVersion, "1.8.0_201");
    EXPECT_EQ(pidOnly.NsPid, 7);
    EXPECT_FALSE(pidOnly.OtherMountNamespace);
    EXPECT_TRUE(log.Has("DEBU Process 33 runs in another pid namespace, as pid 7 there"));

    // One "-version" run, for the runtime outside a container only; the contained runtimes'
    // trees are opened once each.
    ASSERT_EQ(runner.Requests.size(), 1u);
    EXPECT_EQ(facts.Calls["OpenRootView"], 3);
}

TEST_F(DetectVarnProcessesTest, AnUnreadableProcessTableGivesAnEmptyList) {
    facts.Processes[7] = {.Cmd = "java -Dvarn.home=" + home.Path()};
    facts.ListFails = true;
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

TEST_F(DetectVarnProcessesTest, OneQueryPerProgramWordAndOwnerEachAnsweringItsOwnRuntimes) {
    // Each program word answers with its own version; "java" on the search path cannot start.
    const std::map<std::string, std::string> versions = {
        {"/a/bin/java", "1.8.0_1"},
        {"/b/bin/java", "1.7.0_2"},
        {"/link/java", "1.8.0_3"},
        {"/c/bin/java", ""},  // a Java 9 or later
    };
    for (const auto& [program, version] : versions) {
        runner.Outcomes[program] = {
            version.empty() ? "openjdk version \"17.0.1\"\n" : "java version \"" + version + "\"\n",
            std::nullopt};
    }
    const struct {
        std::int32_t pid;
        std::string program;
        std::optional<std::string> owner;
        std::string version;
    } runtimes[] = {
        {20, "/a/bin/java", "varn", "1.8.0_1"}, {21, "/b/bin/java", "varn", "1.7.0_2"},
        {22, "/a/bin/java", "varn", "1.8.0_1"}, {23, "/a/bin/java", "other", "1.8.0_1"},
        {24, "/link/java", "other", "1.8.0_3"}, {25, "java", "varn", ""},
        {26, "/c/bin/java", "varn", ""},        {27, "/b/bin/java", std::nullopt, ""},
        {28, "/link/java", "other", "1.8.0_3"},
    };
    std::vector<std::string> homes;
    for (const auto& r : runtimes) {
        homes.push_back(home.Path() + "/" + std::to_string(r.pid));
        touch(homes.back(), {"lib/boot/varn-module-boot-ee-" + std::to_string(r.pid) + ".jar"});
        // The owner's identity decides the query; without one the program is not run.
        std::optional<platform::UserIdentity> identity;
        if (r.owner) {
            identity = platform::UserIdentity{*r.owner == "varn" ? 1000u : 1001u, 100, {}};
        }
        facts.Processes[r.pid] = {.Cmd = r.program + " -Dvarn.home=" + homes.back() + " Main",
                                  .Owner = r.owner,
                                  .Identity = identity};
    }

    test::LogCapture log(true);
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), std::size(runtimes));
    for (std::size_t i = 0; i < std::size(runtimes); ++i) {
        SCOPED_TRACE(runtimes[i].pid);
        EXPECT_EQ((*found)[i].Pid, runtimes[i].pid);
        EXPECT_EQ((*found)[i].JavaVersion, runtimes[i].version);
        EXPECT_EQ((*found)[i].Owner, runtimes[i].owner.value_or(""));
        EXPECT_EQ((*found)[i].VarnVersion, std::to_string(runtimes[i].pid));
    }
    // One run for each distinct pair of program word and owner: /a for varn and for other, /b for
    // varn (not for the unknown owner), /link for other, java, /c.
    std::map<std::string, int> runs;
    for (const auto& request : runner.Requests) {
        ++runs[request.Program];
    }
    EXPECT_EQ(runs, (std::map<std::string, int>{{"/a/bin/java", 2},
                                                {"/b/bin/java", 1},
                                                {"/link/java", 1},
                                                {"java", 1},
                                                {"/c/bin/java", 1}}));
    // The log lines come in process order, whatever order the runs ended in.
    std::vector<std::string> expected;
    for (const auto& h : homes) {
        expected.push_back("DEBU Found varn-module-boot-ee-*.jar files [" + h +
                           "/lib/boot/varn-module-boot-ee-" + h.substr(h.rfind('/') + 1) + ".jar]");
        if (h.ends_with("/27")) {
            expected.push_back(
                "DEBU Java version of process 27 not queried: its owner is "
                "unknown, Identity: not readable for process 27");
        }
    }
    EXPECT_EQ(log.Entries(), expected);
}

// Holds every query at a gate until `wanted` of them run at the same moment.
class GateRunner final : public platform::CommandRunner {
public:
    explicit GateRunner(std::size_t wanted) : gate(wanted) {}

    platform::RunOutcome Run(const platform::RunRequest& request) override {
        // "/p<n>/bin/java" says it is version 1.8.0_<n>.
        const std::string n = request.Program.substr(2, request.Program.find("/bin") - 2);
        return gate.Pass("java version \"1.8.0_" + n + "\"");
    }

    fakes::Gate gate;
};

TEST_F(DetectVarnProcessesTest, QueriesForDistinctProgramsRunAtTheSameTime) {
    const struct {
        int programs;
        std::size_t atOnce;
    } cases[] = {{4, 4}, {11, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programs);
        facts.Processes.clear();
        for (int i = 0; i < c.programs; ++i) {
            // Two runtimes per program word: still one run each.
            const std::string cmd = fmt::format("/p{}/bin/java -Dvarn.home=/rt Main", i);
            facts.Processes[100 + i] = {.Cmd = cmd, .Identity = platform::UserIdentity{}};
            facts.Processes[200 + i] = {.Cmd = cmd, .Identity = platform::UserIdentity{}};
        }
        GateRunner gate(c.atOnce);
        const auto found = DetectVarnProcesses(facts, host, hostFiles, gate);
        ASSERT_TRUE(found);
        EXPECT_EQ(gate.gate.Peak(), c.atOnce);
        ASSERT_EQ(found->size(), 2U * c.programs);
        for (const auto& p : *found) {
            EXPECT_EQ(p.JavaVersion, fmt::format("1.8.0_{}", p.Pid % 100)) << p.Cmd;
        }
    }
}

TEST_F(DetectVarnProcessesTest, WordsLeadingToOneFileShareARunPerOwner) {
    // Four words for the launcher file 1 (its path, a link, a name on the search path, a path
    // with a dot-dot), a copy of it (file 2), and a word leading to a file of its own.
    const struct {
        std::int32_t pid;
        std::string word;
        std::uint32_t uid;
        std::string version;
    } runtimes[] = {
        {10, "/jdk/bin/java", 0, "1.8.0_1"},  {11, "/links/java", 0, "1.8.0_1"},
        {12, "java", 0, "1.8.0_1"},           {13, "/jdk/bin/../bin/java", 0, "1.8.0_1"},
        {14, "/copy/bin/java", 0, "1.8.0_2"}, {15, "/unknown/java", 0, "1.8.0_3"},
        {16, "/links/java", 1000, "1.8.0_1"},  // another owner runs it for itself
    };
    runner.Outcomes.clear();
    runner.Outcomes["/jdk/bin/java"] = {"java version \"1.8.0_1\"", std::nullopt};
    runner.Outcomes["/links/java"] = runner.Outcomes["/jdk/bin/java"];
    runner.Outcomes["java"] = runner.Outcomes["/jdk/bin/java"];
    runner.Outcomes["/jdk/bin/../bin/java"] = runner.Outcomes["/jdk/bin/java"];
    runner.Outcomes["/copy/bin/java"] = {"java version \"1.8.0_2\"", std::nullopt};
    runner.Outcomes["/unknown/java"] = {"java version \"1.8.0_3\"", std::nullopt};
    for (const char* word : {"/jdk/bin/java", "/links/java", "java", "/jdk/bin/../bin/java"}) {
        facts.ProgramFiles[word] = {1, 1};
    }
    facts.ProgramFiles["/copy/bin/java"] = {1, 2};
    for (const auto& r : runtimes) {
        facts.Processes[r.pid] = {.Cmd = r.word + " -Dvarn.home=" + home.Path() + " Main",
                                  .Identity = platform::UserIdentity{r.uid, r.uid, {}}};
    }

    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), std::size(runtimes));
    for (std::size_t i = 0; i < std::size(runtimes); ++i) {
        EXPECT_EQ((*found)[i].JavaVersion, runtimes[i].version) << runtimes[i].word;
    }
    std::multiset<std::pair<std::string, std::uint32_t>> runs;
    for (const auto& request : runner.Requests) {
        ASSERT_TRUE(request.Identity);
        runs.emplace(request.Program, request.Identity->Uid);
    }
    // The first word met for each file runs it.
    const std::multiset<std::pair<std::string, std::uint32_t>> expected{
        {"/jdk/bin/java", 0}, {"/copy/bin/java", 0}, {"/unknown/java", 0}, {"/links/java", 1000}};
    EXPECT_EQ(runs, expected);
}

// A runner that notes each program it really starts (the file it names) and the user it starts
// it as. Called from several threads at once.
class CountingRunner final : public platform::CommandRunner {
public:
    platform::RunOutcome Run(const platform::RunRequest& request) override {
        // The file discovery opened is the one started; a word alone is looked up as Run would.
        const auto file = request.Opened != nullptr ? std::optional(request.Opened->File())
                                                    : real.Locate(request.Program);
        {
            std::lock_guard lock(mutex);
            runs.push_back(
                {file, request.Identity ? std::optional(request.Identity->Uid) : std::nullopt});
        }
        return real.Run(request);
    }
    std::optional<platform::ProgramFile> Locate(const std::string& program) override {
        return real.Locate(program);
    }

    struct Started {
        std::optional<platform::ProgramFile> File;
        std::optional<std::uint32_t> Uid;
    };
    /// The runs of file as user uid (or with no identity given).
    [[nodiscard]] int RunsOf(const platform::ProgramFile& file, std::uint32_t uid) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(runs.begin(), runs.end(), [&](const Started& s) {
            return s.File == file && (!s.Uid || *s.Uid == uid);
        }));
    }

    platform::LinuxCommandRunner real;

private:
    std::mutex mutex;
    std::vector<Started> runs;
};

TEST(DetectVarnProcessesE2E, FindsTheRealSampleRuntimes) {
    auto first = test::SampleRuntime::Start();
    ASSERT_TRUE(first) << first.error().Message;
    // The second one starts through a link to the same java program.
    test::TempDir links;
    const std::string link = links.File("java");
    fs::create_symlink(TREVLIN_SAMPLE_JAVA, link);
    test::SampleRuntimeOptions throughLink;
    throughLink.Java = link;
    auto second = test::SampleRuntime::Start(throughLink);
    ASSERT_TRUE(second) << second.error().Message;
    // The third as a bare name on its PATH, the fourth as ./bin/java from the JDK's directory:
    // each is its own program as the runtime found it, and is asked for its version.
    const fs::path jdkDir = fs::path(TREVLIN_SAMPLE_JAVA).parent_path().parent_path();
    const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (jdkDir / "bin").string().c_str(), 1);
    test::SampleRuntimeOptions onPath;
    onPath.Java = "java";
    auto third = test::SampleRuntime::Start(onPath);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_TRUE(third) << third.error().Message;
    const fs::path savedDir = fs::current_path();
    fs::current_path(jdkDir);
    test::SampleRuntimeOptions relative;
    relative.Java = "./bin/java";
    auto fourth = test::SampleRuntime::Start(relative);
    fs::current_path(savedDir);
    ASSERT_TRUE(fourth) << fourth.error().Message;

    test::LogCapture log(true);
    platform::LinuxProcessFacts facts;
    platform::LinuxHost host;
    CountingRunner runner;
    const auto found = DetectVarnProcesses(facts, host, hostFiles, runner);
    ASSERT_TRUE(found);

    std::vector<VarnProcess> ours;
    for (const auto& p : *found) {
        if (p.Pid == first->Pid() || p.Pid == second->Pid()) {
            ours.push_back(p);
        }
        for (const auto* runtime : {&*first, &*second, &*third, &*fourth}) {
            if (p.Pid != runtime->Pid()) {
                continue;
            }
            const std::string notQueried = fmt::format("Java version of process {} not", p.Pid);
            for (const std::string& entry : log.Entries()) {
                EXPECT_EQ(entry.find(notQueried), std::string::npos) << entry;
            }
        }
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_LT(ours[0].Pid, ours[1].Pid);  // process-table order
    const std::string java = fs::canonical(TREVLIN_SAMPLE_JAVA).string();
    const std::string jdkHome = fs::path(java).parent_path().parent_path().string();
    for (const auto& p : ours) {
        SCOPED_TRACE(p.ToJSON());
        EXPECT_EQ(p.VarnHome, test::SampleRuntimeHome());
        EXPECT_EQ(p.VarnVersion, "4.2.2");
        EXPECT_EQ(p.AppsCount, 2);
        EXPECT_EQ(p.JavaExec, java);
        EXPECT_EQ(p.JavaHome, jdkHome);
        EXPECT_EQ(p.JavaSdkHome, jdkHome);
        EXPECT_EQ(p.JavaVersion, "");  // Java 17 does not match the Java 8 pattern
        EXPECT_FALSE(p.Owner.empty());
        EXPECT_EQ(p.Owner, p.CurrentUser);
        EXPECT_GT(p.ThreadCount, 0);
        EXPECT_GT(p.MemoryReserved, 0u);
        EXPECT_GT(p.TotalMem, 0u);
        EXPECT_GE(p.CPUsCount, 1);
    }
    // All four runtimes lead to the same java program and run as this test's user, so it ran
    // once for them all. Other runtimes on this machine (other users', other tests') come and go as
    // they like and add runs of their own, which are not counted here.
    const auto program = runner.Locate(TREVLIN_SAMPLE_JAVA);
    ASSERT_TRUE(program);
    const auto owner = facts.Identity(first->Pid());
    ASSERT_TRUE(owner) << owner.error().Message;
    EXPECT_EQ(runner.RunsOf(*program, owner->Uid), 1);
}

}  // namespace
}  // namespace trevlin::processlocator
