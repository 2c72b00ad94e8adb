// The Linux daemonizer, for real: it re-launches this test program, whose DaemonCopy test then
// reports what the copy sees from inside.
#include "platform/linux/daemonizer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

/// Polls for a file until it exists or a generous deadline passes.
bool waitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::map<std::string, std::string> readFacts(const std::string& path) {
    std::map<std::string, std::string> facts;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

std::string openDescriptorsAboveTwo() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            list += std::to_string(fd) + " ";
        }
    }
    ::closedir(dir);
    return list;
}

// Skipped in a normal run. As the launched copy it waits for the launcher's "go" (so the launch
// cannot have waited for the copy to finish), then writes what it sees into its work directory.
TEST(DaemonCopy, ReportsItsSurroundings) {
    const char* marker = std::getenv("TREVLIN_DAEMON");
    if (marker == nullptr) {
        GTEST_SKIP() << "runs only as the copy a daemonizer test launches";
    }
    ASSERT_TRUE(waitForFile("go"));
    std::ostringstream facts;
    facts << "marker=" << marker << "\n";
    facts << "detached copy=" << LinuxDaemonizer().IsDetachedCopy() << "\n";
    const char* pidFile = std::getenv(std::string(PidFileVariable).c_str());
    facts << "pid file=" << (pidFile != nullptr ? pidFile : "(unset)") << "\n";
    facts << "pid=" << ::getpid() << "\n";
    facts << "session leader=" << (::getsid(0) == ::getpid()) << "\n";
    facts << "session=" << ::getsid(0) << "\n";
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    facts << "tty=" << (tty < 0 ? std::to_string(errno) : "open") << "\n";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    facts << "umask=" << std::oct << mask << std::dec << "\n";
    facts << "cwd=" << std::filesystem::current_path().string() << "\n";
    facts << "stdin=" << std::filesystem::read_symlink("/proc/self/fd/0").string() << "\n";
    facts << "other fds=" << openDescriptorsAboveTwo() << "\n";
    std::string status = ReadFile("/proc/self/status");
    const auto blk = status.find("SigBlk:\t");
    facts << "sigblk=" << status.substr(blk + 8, 16) << "\n";
    std::fputs("copy stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("copy stderr\n", stderr);
    WriteFile("facts.tmp", facts.str());
    std::filesystem::rename("facts.tmp", "facts");
}

/// Kills the launched copy when the test ends, whatever happened.
struct CopyGuard {
    std::string pidFile;
    ~CopyGuard() {
        const int pid = std::atoi(ReadFile(pidFile).c_str());
        if (pid > 1) {
            ::kill(pid, SIGKILL);
        }
    }
};

/// Makes path the working directory of this process until the guard goes.
struct WorkingDirectoryGuard {
    explicit WorkingDirectoryGuard(const std::string& path)
        : saved(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectoryGuard() { std::filesystem::current_path(saved); }
    std::filesystem::path saved;
};

/// Sets or removes an environment variable for a scope and puts the old value back afterwards.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LinuxDaemonizer, IsADetachedCopyOnlyWhenTheMarkerIsExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true}, {std::nullopt, false}, {"0", false}, {"11", false}, {"", false},
    };
    const std::string name(DetachedCopyVariable);
    for (const auto& [marker, detached] : cases) {
        SCOPED_TRACE(marker.value_or("unset"));
        const EnvVar set(name.c_str(), marker);
        EXPECT_EQ(LinuxDaemonizer().IsDetachedCopy(), detached);
    }
}

TEST(LinuxDaemonizer, LaunchesADetachedCopyAndReturnsAtOnce) {
    TempDir dir;
    const std::string work = dir.File("work");
    std::filesystem::create_directory(work);
    DaemonSettings settings;
    settings.PidFileName = dir.File("copy.pid");
    settings.LogFileName = dir.File("copy.log");
    settings.Args = {"platform_tests", "--gtest_filter=DaemonCopy.ReportsItsSurroundings"};
    // Inheritable descriptors of the launcher must not reach the copy.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);

    // The copy works where the launcher works.
    auto launched = [&] {
        const WorkingDirectoryGuard inWork(work);
        return LinuxDaemonizer().Launch(settings);
    }();
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_TRUE(launched) << launched.error().Message;
    const CopyGuard guard{settings.PidFileName};
    WriteFile(work + "/go", "");
    ASSERT_TRUE(waitForFile(work + "/facts")) << ReadFile(settings.LogFileName);

    auto facts = readFacts(work + "/facts");
    EXPECT_EQ(facts["marker"], "1");
    EXPECT_EQ(facts["detached copy"], "1");
    EXPECT_FALSE(LinuxDaemonizer().IsDetachedCopy());
    EXPECT_EQ(ReadFile(settings.PidFileName), facts["pid"] + "\n");
    EXPECT_EQ(std::to_string(*launched), facts["pid"]);
    EXPECT_EQ(facts["pid file"], settings.PidFileName);
    EXPECT_EQ(facts["session leader"], "0");  // so it can never gain a controlling terminal
    EXPECT_NE(facts["session"], std::to_string(::getsid(0)));
    EXPECT_EQ(facts["tty"], std::to_string(ENXIO));
    EXPECT_EQ(facts["umask"], "27");
    EXPECT_EQ(facts["cwd"], work);
    EXPECT_EQ(facts["stdin"], "/dev/null");
    EXPECT_EQ(facts["other fds"], "");
    // Blocked: the stop signals alone, until the copy's entry can remove its pid file on them.
    const sigset_t stopSignals = DaemonStopSignals();
    unsigned long long blocked = 0;
    for (int number = 1; number <= 64; ++number) {
        if (sigismember(&stopSignals, number) == 1) {
            blocked |= 1ULL << (number - 1);
        }
    }
    EXPECT_EQ(facts["sigblk"], fmt::format("{:016x}", blocked));

    struct stat st {};
    ASSERT_EQ(::stat(settings.PidFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(settings.LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string log = ReadFile(settings.LogFileName);
    EXPECT_NE(log.find("copy stdout\n"), std::string::npos) << log;
    EXPECT_NE(log.find("copy stderr\n"), std::string::npos) << log;
}

// The file names are predictable and may lie in a shared directory: a name that is taken, by
// anything, fails the launch, and nothing is written or changed anywhere.
TEST(LinuxDaemonizer, RefusesNamesThatAreTakenAndWritesNothing) {
    struct Case {
        const char* name;
        std::string taken;  // "a.log" or "a.pid", or empty
        std::function<void(const TempDir&, const std::string&)> plant;
        std::string error;  // after the directory's path
    };
    const auto file = [](const TempDir&, const std::string& at) {
        WriteFile(at, "someone's\n");
        ::chmod(at.c_str(), 0600);
    };
    const auto link = [](const TempDir& dir, const std::string& at) {
        std::filesystem::create_symlink(dir.File("victim"), at);
    };
    const auto fifo = [](const TempDir&, const std::string& at) { ::mkfifo(at.c_str(), 0666); };
    const Case cases[] = {
        {"log is a file", "a.log", file, "/a.log failed: File exists"},
        {"log is a link", "a.log", link, "/a.log failed: File exists"},
        {"pid is a file", "a.pid", file, "/a.pid failed: File exists"},
        {"pid is a link", "a.pid", link, "/a.pid failed: File exists"},
        {"pid is a FIFO", "a.pid", fifo, "/a.pid failed: File exists"},
        {"no directory", "", nullptr, "/a.log failed: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("victim"), "secret\n");
        ::chmod(dir.File("victim").c_str(), 0600);
        const std::string base = c.plant ? dir.Path() : dir.File("missing");
        if (c.plant) {
            c.plant(dir, dir.File(c.taken));
        }
        struct stat before {};
        ::lstat(dir.File(c.taken).c_str(), &before);
        DaemonSettings settings;
        settings.PidFileName = base + "/a.pid";
        settings.LogFileName = base + "/a.log";
        settings.Args = {"platform_tests", "--gtest_filter=None"};

        const auto launched = LinuxDaemonizer().Launch(settings);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().Message, "creating " + base + c.error);

        struct stat after {};
        ::lstat(dir.File(c.taken).c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(ReadFile(dir.File("victim")), "secret\n");
        struct stat victim {};
        ASSERT_EQ(::stat(dir.File("victim").c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0600u);
        // The file that was free is not left behind either.
        for (const char* name : {"a.log", "a.pid"}) {
            if (name != c.taken) {
                EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
            }
        }
    }
}

}  // namespace
}  // namespace trevlin::platform
