// Finding a runtime's performance-data file: in a hand-made proc tree whose process root holds
// the planted files and links a hostile owner could make, and in the real sample runtime's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/linux/processFacts.hpp"
#include "tests/support/sampleRuntime.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

// Checks which performance-data file LinuxProcessFacts::OpenPerfData finds, which it refuses and
// why, and when reading stops working. FakeProc builds a proc tree in a temporary directory: its
// one process has a status naming runtimeUid, and its root link leads to a directory that Plant
// fills. The first test runs a table of layouts against the test's own pid, the second ends a
// PausedChild between two reads, and the third uses real sample runtimes. Planting needs chown to
// other users, so the first two tests skip unless run as root.
constexpr std::uint32_t runtimeUid = 65534;

// A child that waits until it is killed; always killed and reaped.
class PausedChild {
public:
    PausedChild() {
        pid = ::fork();
        if (pid == 0) {
            // pause returns after a handled signal; the loop keeps the child from ever running on
            // into the test code it was forked with.
            for (;;) {
                ::pause();
            }
        }
    }
    // A copy would hold the same pid and signal it a second time, when the number might already
    // belong to another process.
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;
    ~PausedChild() { Stop(); }
    void Stop() {
        // Stop can run twice, from a test and then from the destructor, and the pid of 0 makes the
        // second call do nothing. The check also keeps the -1 of a failed fork away from kill,
        // where it would address every process the caller may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // A killed child keeps its pid as a zombie until it is waited for, so the process is
            // completely gone only once this wait returns.
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
        }
    }
    pid_t pid = -1;
};

// A proc tree with one process whose status names runtimeUid and the given namespace pid, and
// whose root link points at a directory of the test's making.
class FakeProc {
public:
    FakeProc(std::int32_t of, std::int32_t nspid) : pid(of) {
        fs::create_directories(ProcessDir());
        fs::create_directories(Root() + "/tmp");
        // The temporary stream closes at the end of the statement, so the status is complete
        // before it is read. With of = 500 and nspid = 1 its last line lists 500 and 1, and the
        // runtime's file is then expected under the name 1.
        std::ofstream(ProcessDir() + "/status")
            << fmt::format("Name:\tjava\nPid:\t{}\nUid:\t{}\t{}\t{}\t{}\nNSpid:\t{}\t{}\n", pid,
                           runtimeUid, runtimeUid, runtimeUid, runtimeUid, pid, nspid);
        fs::create_directory_symlink(Root(), ProcessDir() + "/root");
    }
    [[nodiscard]] std::string ProcRoot() const { return dir.Path() + "/proc"; }
    [[nodiscard]] std::string ProcessDir() const { return fmt::format("{}/{}", ProcRoot(), pid); }
    [[nodiscard]] std::string Root() const { return dir.Path() + "/root"; }
    [[nodiscard]] std::string Tmp() const { return Root() + "/tmp"; }

    // Makes tmp/<name>/ and tmp/<name>/<file> with `bytes`, both owned by uid.
    void Plant(const std::string& name, const std::string& file, std::size_t bytes,
               std::uint32_t uid = runtimeUid) const {
        const std::string d = Tmp() + "/" + name;
        fs::create_directories(d);
        // Directory and file get the same owner here; a case that needs them to differ changes one
        // afterwards.
        EXPECT_EQ(::chown(d.c_str(), uid, uid), 0);
        std::ofstream(d + "/" + file, std::ios::binary) << std::string(bytes, 'x');
        EXPECT_EQ(::chown((d + "/" + file).c_str(), uid, uid), 0);
    }

private:
    test::TempDir dir;
    std::int32_t pid;
};

TEST(OpenPerfData, FindsOnlyAPlainFileOfTheRuntimesUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the planted files another owner";
    }
    const std::string named = "hsperfdata_" + UserName(runtimeUid);
    struct Case {
        std::string name;
        std::function<void(const FakeProc&)> setUp;
        std::string found;  // the directory it is found in, or empty
        std::string error;  // the end of the reason otherwise
    };
    // Each case fills either found or error. The size in the last message is 9 << 20 = 9 * 1048576
    // = 9437184.
    const std::vector<Case> cases = {
        {"the directory named after the user",
         [&](const FakeProc& p) { p.Plant(named, "1", 32768); }, named, ""},
        {"a name known only inside a container",
         [&](const FakeProc& p) {
             p.Plant("hsperfdata_someone", "1", 32768, 0);  // another user's, passed over
             p.Plant("hsperfdata_app", "1", 32768);
         },
         "hsperfdata_app", ""},
        {"the file under the host pid is not it",
         [&](const FakeProc& p) { p.Plant(named, "77", 32768); }, "",
         "/1 failed: No such file or directory"},
        {"no directory at all", [](const FakeProc&) {}, "",
         named + " failed: No such file or directory"},
        {"another user's file",
         [&](const FakeProc& p) {
             p.Plant(named, "1", 32768);
             // The directory still belongs to runtimeUid, so it is the file's own owner that must
             // cause the refusal.
             EXPECT_EQ(::chown((p.Tmp() + "/" + named + "/1").c_str(), 0, 0), 0);
         },
         "", "/1 belongs to user id 0, not 65534"},
        {"another user's directory", [&](const FakeProc& p) { p.Plant(named, "1", 32768, 0); }, "",
         named + " belongs to user id 0, not 65534"},
        {"the file is a link",
         [&](const FakeProc& p) {
             // The link's target has the right owner and size, which leaves the link itself as the
             // only reason to refuse.
             p.Plant(named, "real", 32768);
             fs::create_symlink("real", p.Tmp() + "/" + named + "/1");
         },
         "", "/1 failed: no regular file"},
        {"the directory is a link",
         [&](const FakeProc& p) {
             p.Plant("elsewhere", "1", 32768);
             fs::create_directory_symlink("elsewhere", p.Tmp() + "/" + named);
         },
         "", named + " failed: no directory"},
        {"tmp is a link",
         [&](const FakeProc& p) {
             // The swap comes before Plant, so the planted files go through the link into real-tmp
             // and are correct in themselves; only tmp being a link is wrong.
             fs::rename(p.Tmp(), p.Root() + "/real-tmp");
             fs::create_directory_symlink("real-tmp", p.Tmp());
             p.Plant(named, "1", 32768);
         },
         "", "/root/tmp failed: Not a directory"},
        {"a FIFO does not hold the open",
         [&](const FakeProc& p) {
             // Called for the directory and its owner; the empty file beside the FIFO plays no
             // part.
             p.Plant(named, "other", 0);
             const std::string fifo = p.Tmp() + "/" + named + "/1";
             // Opening a FIFO for reading normally waits for a writer. None ever comes here, so an
             // open that waited would hang the test.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             EXPECT_EQ(::chown(fifo.c_str(), runtimeUid, runtimeUid), 0);
         },
         "", "/1 failed: no regular file"},
        {"too small", [&](const FakeProc& p) { p.Plant(named, "1", 31); }, "",
         "/1 has an unlikely size of 31 bytes"},
        {"too large", [&](const FakeProc& p) { p.Plant(named, "1", 9 << 20); }, "",
         "/1 has an unlikely size of 9437184 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, removed at the end of the pass, so no planted file reaches the
        // next one. The pid is that of a live process, and the namespace pid of 1 is why the cases
        // plant a file named 1.
        const FakeProc proc(::getpid(), 1);
        c.setUp(proc);
        LinuxProcessFacts facts(proc.ProcRoot());
        auto file = facts.OpenPerfData(::getpid());
        const std::string tmpPath = fmt::format("{}/{}/root/tmp", proc.ProcRoot(), ::getpid());
        if (c.found.empty()) {
            ASSERT_FALSE(file);
            // Only the end is compared, because the message can name paths inside a temporary
            // directory that differs from run to run.
            EXPECT_TRUE(file.error().Message.ends_with(c.error)) << file.error().Message;
            continue;
        }
        ASSERT_TRUE(file) << file.error().Message;
        EXPECT_EQ((*file)->Path(), tmpPath + "/" + c.found + "/1");
        const auto bytes = (*file)->Read();
        ASSERT_TRUE(bytes) << bytes.error().Message;
        EXPECT_EQ(*bytes, std::string(32768, 'x'));
    }
}

TEST(OpenPerfData, ReadsFailOnceTheProcessHasEnded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the planted files another owner";
    }
    PausedChild child;
    ASSERT_GT(child.pid, 0);
    // The child shares the test's pid namespace, so both numbers are its pid and the file is
    // planted under that name.
    const FakeProc proc(child.pid, child.pid);
    proc.Plant("hsperfdata_" + UserName(runtimeUid), std::to_string(child.pid), 64);
    LinuxProcessFacts facts(proc.ProcRoot());
    auto file = facts.OpenPerfData(child.pid);
    ASSERT_TRUE(file) << file.error().Message;
    // This read has to succeed first; otherwise the failure after Stop could have another cause
    // than the process's end.
    ASSERT_TRUE((*file)->Read());

    // The file stays where it was, as a killed runtime leaves it.
    child.Stop();
    const auto bytes = (*file)->Read();
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().Message.ends_with("failed: the process has ended"))
        << bytes.error().Message;
    // A new open must fail too, although the made-up proc tree and the planted file are still in
    // place.
    EXPECT_FALSE(facts.OpenPerfData(child.pid));
}

// The real runtime's file, as the runtime itself sees it, and none for one without it.
TEST(OpenPerfData, FindsTheSampleRuntimesFile) {
    auto runtime = test::SampleRuntime::Start();
    ASSERT_TRUE(runtime) << runtime.error().Message;
    test::SampleRuntimeOptions options;
    // The second option makes the JVM run without a performance-data file, so this runtime is
    // alive but has nothing to find.
    options.JavaOptions = {"-Xmx64m", "-XX:-UsePerfData"};
    auto without = test::SampleRuntime::Start(options);
    ASSERT_TRUE(without) << without.error().Message;

    LinuxProcessFacts facts;
    const std::int32_t pid = runtime->Pid();
    auto file = facts.OpenPerfData(pid);
    ASSERT_TRUE(file) << file.error().Message;
    EXPECT_EQ((*file)->Path(),
              fmt::format("/proc/{}/root/tmp/hsperfdata_{}/{}", pid, UserName(::geteuid()), pid));
    const auto bytes = (*file)->Read();
    ASSERT_TRUE(bytes) << bytes.error().Message;
    ASSERT_GE(bytes->size(), 32U);
    EXPECT_EQ(bytes->substr(0, 4), "\xCA\xFE\xC0\xC0");
    // Sizes are compared rather than contents, since a running JVM goes on updating its counters
    // in the file.
    EXPECT_EQ(static_cast<std::uintmax_t>(bytes->size()),
              fs::file_size(fmt::format("/tmp/hsperfdata_{}/{}", UserName(::geteuid()), pid)));

    EXPECT_FALSE(facts.OpenPerfData(without->Pid()));
}

}  // namespace
}  // namespace trevlin::platform
