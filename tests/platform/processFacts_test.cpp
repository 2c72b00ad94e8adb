// The /proc reader against a real child process, and against a hand-made proc tree for the cases
// a live system does not offer on demand (unnamed users, odd directory entries).
#include "platform/linux/processFacts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/tempDir.hpp"

extern char** environ;

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

// A child that sleeps until it is killed; always killed and reaped.
class SleepingChild {
public:
    explicit SleepingChild(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid, Program().c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid = 0;
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    ~SleepingChild() { Stop(); }

    void Stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
    }

    // The sleep program, found on the search path.
    static std::string Program() {
        std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        while (!path.empty()) {
            const auto colon = path.find(':');
            const fs::path candidate = fs::path(path.substr(0, colon)) / "sleep";
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
            path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        }
        return "/bin/sleep";
    }

    pid_t pid = 0;
};

std::chrono::nanoseconds processCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(LinuxProcessFacts, DescribesARealChildAndFailsQuietlyOnceItIsGone) {
    // Argument zero with a space and a byte that is not UTF-8, to see both kept as they are.
    SleepingChild child(
        {"sle\xff"
         "ep child",
         "1000"});
    ASSERT_GT(child.pid, 0);
    LinuxProcessFacts facts;
    // posix_spawn returns while the kernel may still be setting up the new program's arguments.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (facts.CommandLine(child.pid).value_or("").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const auto pids = facts.ListPids();
    ASSERT_TRUE(pids) << pids.error().Message;
    EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
    EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), child.pid));
    EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), getpid()));

    EXPECT_EQ(facts.CommandLine(child.pid).value_or("?"),
              "sle\xff"
              "ep child 1000");
    EXPECT_EQ(facts.ExecutablePath(child.pid).value_or("?"),
              fs::canonical(SleepingChild::Program()).string());
    EXPECT_EQ(facts.ThreadCount(child.pid).value_or(0), 1);
    const auto memory = facts.Memory(child.pid);
    ASSERT_TRUE(memory) << memory.error().Message;
    EXPECT_GT(memory->Resident, 0u);
    EXPECT_GT(memory->Virtual, memory->Resident);
    const auto user = facts.CurrentUser();
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->empty());
    EXPECT_EQ(facts.Owner(child.pid).value_or("?"), *user);

    const pid_t gone = child.pid;
    child.Stop();
    const struct {
        const char* what;
        util::Result<int> result;
    } afterwards[] = {
        {"CommandLine", facts.CommandLine(gone).map([](auto&&) { return 0; })},
        {"ExecutablePath", facts.ExecutablePath(gone).map([](auto&&) { return 0; })},
        {"Memory", facts.Memory(gone).map([](auto&&) { return 0; })},
        {"ThreadCount", facts.ThreadCount(gone).map([](auto&&) { return 0; })},
        {"Owner", facts.Owner(gone).map([](auto&&) { return 0; })},
        {"CpuTime", facts.CpuTime(gone).map([](auto&&) { return 0; })},
    };
    for (const auto& a : afterwards) {
        SCOPED_TRACE(a.what);
        ASSERT_FALSE(a.result);
        EXPECT_NE(a.result.error().Message.find("/proc/" + std::to_string(gone)), std::string::npos)
            << a.result.error().Message;
    }
}

TEST(LinuxProcessFacts, StartTimeStaysUntilTheProcessEndsAlsoAsAZombie) {
    SleepingChild child({"sleep", "1000"});
    ASSERT_GT(child.pid, 0);
    LinuxProcessFacts facts;
    const auto own = facts.StartTime(getpid());
    const auto started = facts.StartTime(child.pid);
    ASSERT_TRUE(own) << own.error().Message;
    ASSERT_TRUE(started) << started.error().Message;
    EXPECT_GE(*started, *own);
    EXPECT_EQ(facts.StartTime(child.pid).value_or(0), *started);

    // Killed but not yet waited for: the pid and its start time stay, the process is gone.
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    const auto zombie = facts.StartTime(child.pid);
    ASSERT_FALSE(zombie);
    EXPECT_EQ(zombie.error().Message, fmt::format("process {} has ended", child.pid));

    const pid_t gone = child.pid;
    child.Stop();
    EXPECT_FALSE(facts.StartTime(gone));
}

TEST(LinuxProcessFacts, CpuTimeIsInNanoseconds) {
    // Burn about 300 ms of processor time, then compare with the C library's own account. Stat
    // counts in clock ticks (10 ms at 100 Hz), so the two agree to a few ticks; a wrong unit
    // would be off by a factor of ten or more.
    volatile std::uint64_t x = 1;
    while (processCpuTime() < std::chrono::milliseconds(300)) {
        for (int i = 0; i < 100000; ++i) {
            x = x * 6364136223846793005u + 1;
        }
    }
    LinuxProcessFacts facts;
    const auto fromProc = facts.CpuTime(getpid());
    const auto fromLibc = processCpuTime();
    ASSERT_TRUE(fromProc) << fromProc.error().Message;
    EXPECT_LE(*fromProc, fromLibc + std::chrono::milliseconds(20));
    EXPECT_GE(*fromProc, fromLibc - std::chrono::milliseconds(60));
}

TEST(LinuxProcessFacts, ReadsAHandMadeProcTree) {
    test::TempDir root;
    for (const char* entry : {"9", "100", "12", "self", "0", "12a", "sys"}) {
        fs::create_directories(fs::path(root.Path()) / entry);
    }
    // A uid that no user database names, a command name full of parentheses.
    root.WriteFile("12/status",
                   "Name:\tx\nUid:\t4000000000\t0\t0\t0\nThreads:\t3\nVmRSS:\t  8 kB\n");
    root.WriteFile("12/cmdline", std::string("java\0-Dvarn.home=/h\0", 20));
    root.WriteFile("12/stat",
                   "12 (a) b (c) S 1 1 1 0 -1 0 0 0 0 0 250 150 0 0 20 0 3 0 1 4096 2 0 0 0\n");
    fs::create_symlink("/opt/jdk/bin/java", fs::path(root.Path()) / "12/exe");

    LinuxProcessFacts facts(root.Path());
    EXPECT_EQ(facts.ProcRoot(), root.Path());
    EXPECT_EQ(facts.ListPids().value_or(std::vector<std::int32_t>{}),
              (std::vector<std::int32_t>{9, 12, 100}));
    EXPECT_EQ(facts.Owner(12).value_or("?"), "4000000000");
    EXPECT_EQ(facts.ThreadCount(12).value_or(0), 3);
    const auto memory = facts.Memory(12);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->Resident, 8u * 1024);
    EXPECT_EQ(memory->Virtual, 0u);  // no VmSize line
    EXPECT_EQ(facts.CommandLine(12).value_or("?"), "java -Dvarn.home=/h");
    EXPECT_EQ(facts.ExecutablePath(12).value_or("?"), "/opt/jdk/bin/java");
    // A program removed while it runs, and one whose name really ends in the kernel's mark,
    // each in this machine's tree and in a container's tree of its own: the mark is looked up
    // in the tree of the process.
    root.WriteFile("java (deleted)", "");
    root.WriteFile("tree/opt/jdk/bin/java (deleted)", "");
    fs::create_directories(root.File("empty-tree"));
    const struct {
        const char* pid;
        std::string exe;
        std::string tree;
        std::string shown;
    } marked[] = {
        {"13", "/opt/old-jdk/bin/java (deleted)", "/", "/opt/old-jdk/bin/java"},
        {"14", root.File("java (deleted)"), "/", root.File("java (deleted)")},
        {"15", "/opt/jdk/bin/java (deleted)", root.File("tree"), "/opt/jdk/bin/java (deleted)"},
        {"16", root.File("java (deleted)"), root.File("empty-tree"), root.File("java")},
    };
    for (const auto& m : marked) {
        SCOPED_TRACE(m.pid);
        fs::create_directories(fs::path(root.Path()) / m.pid);
        fs::create_symlink(m.exe, fs::path(root.Path()) / m.pid / "exe");
        fs::create_symlink(m.tree, fs::path(root.Path()) / m.pid / "root");
        EXPECT_EQ(facts.ExecutablePath(std::atoi(m.pid)).value_or("?"), m.shown);
    }
    const auto hz = sysconf(_SC_CLK_TCK);
    EXPECT_EQ(facts.CpuTime(12).value_or(std::chrono::nanoseconds(-1)),
              std::chrono::nanoseconds(400 * 1'000'000'000LL / hz));

    // A directory without the files, and a pid with no directory.
    EXPECT_FALSE(facts.ThreadCount(9));
    EXPECT_FALSE(facts.CommandLine(4242));
    EXPECT_FALSE(facts.CpuTime(-1));
    EXPECT_FALSE(LinuxProcessFacts(root.Path() + "/missing").ListPids());
}

TEST(LinuxProcessFacts, NamespacesOfAHandMadeTree) {
    test::TempDir root;
    root.WriteFile("self/ns/pid", "ours");
    root.WriteFile("self/ns/mnt", "ours");
    root.WriteFile("other-pid-ns", "theirs");
    // 20 shares both namespaces; 21 has its own pid namespace, where it is pid 1; 22's links
    // are hidden, but its NSpid still tells its pid namespace apart; 23 is only in another
    // mount namespace; 24 has no NSpid line.
    const struct {
        const char* pid;
        const char* nspid;
        const char* pidLink;  // nullptr: no link
        const char* mntLink;
        NamespaceFacts want;
    } cases[] = {
        {"20", "20", "../../self/ns/pid", "../../self/ns/mnt", {20, false, false}},
        {"21", "21\t1", "../../other-pid-ns", "../../other-pid-ns", {1, true, true}},
        {"22", "22\t7", nullptr, nullptr, {7, true, false}},
        {"23", "23", "../../self/ns/pid", "../../other-pid-ns", {23, false, true}},
    };
    LinuxProcessFacts facts(root.Path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        root.WriteFile(std::string(c.pid) + "/status",
                       fmt::format("Name:\tjava\nUid:\t0\t0\t0\t0\nNSpid:\t{}\n", c.nspid));
        fs::create_directories(fs::path(root.Path()) / c.pid / "ns");
        if (c.pidLink != nullptr) {
            fs::create_symlink(c.pidLink, fs::path(root.Path()) / c.pid / "ns/pid");
            fs::create_symlink(c.mntLink, fs::path(root.Path()) / c.pid / "ns/mnt");
        }
        const auto ns = facts.Namespaces(std::atoi(c.pid));
        ASSERT_TRUE(ns) << ns.error().Message;
        EXPECT_EQ(*ns, c.want);
    }
    root.WriteFile("24/status", "Name:\tjava\n");
    EXPECT_FALSE(facts.Namespaces(24));
    EXPECT_FALSE(facts.Namespaces(4242));
}

TEST(LinuxProcessFacts, NamespacesOfRealProcesses) {
    LinuxProcessFacts facts;
    const auto self = facts.Namespaces(getpid());
    ASSERT_TRUE(self) << self.error().Message;
    EXPECT_EQ(*self, (NamespaceFacts{getpid(), false, false}));

    if (geteuid() != 0) {
        GTEST_SKIP() << "making mount and pid namespaces needs root";
    }
    // unshare makes the namespaces, then forks the sleeper into them: the sleeper is pid 1 there.
    auto contained = test::BackgroundProgram::Start(
        "unshare", {"--mount", "--pid", "--fork", "--kill-child", SleepingChild::Program(), "600"});
    ASSERT_TRUE(contained) << contained.error().Message;
    std::vector<std::int32_t> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (children.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        children = test::ChildrenOf(contained->Pid());
    }
    ASSERT_EQ(children.size(), 1u) << contained->Err();
    const auto inside = facts.Namespaces(children[0]);
    ASSERT_TRUE(inside) << inside.error().Message;
    EXPECT_EQ(*inside, (NamespaceFacts{1, true, true}));

    // A mount namespace of its own with a private /tmp, in this pid namespace: the shell mounts
    // the tmpfs, then becomes the sleeper.
    auto privateTmp = test::BackgroundProgram::Start(
        "unshare",
        {"--mount", "sh", "-c",
         "mount -t tmpfs trevlin-tmp /tmp && exec " + SleepingChild::Program() + " 600"});
    ASSERT_TRUE(privateTmp) << privateTmp.error().Message;
    const std::int32_t pid = privateTmp->Pid();
    util::Result<NamespaceFacts> seen = util::Fail("not looked at");
    while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
        seen = facts.Namespaces(pid);
        if (seen && seen->OtherTmp) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen) << seen.error().Message;
    EXPECT_EQ(*seen, (NamespaceFacts{pid, false, true, true})) << privateTmp->Err();
}

}  // namespace
}  // namespace trevlin::platform
