// The Linux kernel notices and end facts on real processes this test starts: a pidfd that turns
// ready at the end, the process events connector telling a status and a signal, a threshold of a
// real v1 memory group crossed by a child that touches memory, the group's figures, the pressure
// figures and stall trigger, the kernel log and the careful file glance.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/linux/processFacts.hpp"
#include "tests/support/memoryGroup.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

/// Drops the result of a call whose failure the test sees anyway, by what follows.
void ignore(ssize_t) {}

// Generous: only a hang reaches it.
constexpr int deadlineMs = 60'000;

// True if the descriptor has something to report within ms; 0 only looks and does not wait. A poll
// interrupted by a signal starts again with the full time, so the limit holds for each attempt and
// not for the sum.
bool readyWithin(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
}

/// A child that waits for a byte on a pipe, then does what it was made for and exits.
class Child {
public:
    /// job runs in the child after the go-ahead; it only makes system calls.
    template <typename Job>
    explicit Child(Job job) {
        // Two pipes, one for each direction: go carries the parent's go-ahead to the child, and
        // started tells the parent that the child is running.
        int go[2];
        int started[2];
        // On failure pid stays -1, which the tests catch by checking that it is above 0.
        if (::pipe(go) != 0 || ::pipe(started) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(started[0]);
            char byte = 0;
            ignore(::write(started[1], "s", 1));
            // The child has closed its own writing end, so if the parent's end goes away the read
            // returns 0 and the child exits instead of waiting for ever.
            if (::read(go[0], &byte, 1) != 1) {
                ::_exit(100);
            }
            // A job is expected to end or wait by itself. If it returns, the _exit after it keeps
            // the child from running on into the test code of the parent.
            job(byte);
            ::_exit(101);
        }
        ::close(go[0]);
        ::close(started[1]);
        goFd = go[1];
        char byte = 0;
        // Waits until the child has run its first write. The parent's copy of the writing end is
        // closed by now, so a child that died early ends this read too.
        ignore(::read(started[0], &byte, 1));
        ::close(started[0]);
    }
    // A copy would kill and reap the same pid and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // The check matters: kill with -1 would signal every process it may, and with 0 the whole
        // process group. The kill comes before Reap because a child still waiting for its go-ahead
        // would otherwise keep waitpid waiting.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Reap();
        }
        if (goFd >= 0) {
            ::close(goFd);
        }
    }
    void Go(char byte = 'g') const { ignore(::write(goFd, &byte, 1)); }
    // Returns the raw wait status. It sets pid to 0, so a later call, such as the destructor's,
    // does nothing and returns 0; the number may belong to another process by then.
    int Reap() {
        int status = 0;
        if (pid > 0) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid = 0;
        }
        return status;
    }
    // Above 0 while there is a child to reap, -1 if none was started, 0 once it is reaped.
    pid_t pid = -1;

private:
    int goFd = -1;
};

TEST(NoticeEnd, TurnsReadyWhenTheProcessEndsAndRefusesAnotherStartTime) {
    LinuxProcessFacts facts;
    Child child([](char) { ::_exit(0); });
    ASSERT_GT(child.pid, 0);
    const auto start = facts.StartTime(child.pid);
    ASSERT_TRUE(start) << start.error().Message;
    // A pid can be used again, so the start time tells which process is meant. One tick off stands
    // for another process under the same number and must be refused.
    EXPECT_FALSE(facts.NoticeEnd(child.pid, *start + 1));
    auto notice = facts.NoticeEnd(child.pid, *start);
    ASSERT_TRUE(notice) << notice.error().Message;
    // The child is still blocked on its pipe, so nothing may be reported yet.
    EXPECT_FALSE(readyWithin((*notice)->Handle(), POLLIN, 0));
    child.Go();
    // Ready once it has ended, before anyone reaps it.
    EXPECT_TRUE(readyWithin((*notice)->Handle(), POLLIN, deadlineMs));
    EXPECT_TRUE((*notice)->Take());
}

TEST(RecordExits, TellsTheStatusOrSignalOfAProcessThatIsNotAChildsWaitStatus) {
    LinuxProcessFacts facts;
    if (!facts.Superuser()) {
        GTEST_SKIP() << "the process events connector speaks to root only";
    }
    auto recorder = facts.RecordExits();
    ASSERT_TRUE(recorder) << recorder.error().Message;
    struct Case {
        const char* name;
        bool killed;
        ProcessExit want;
    };
    for (const Case& c : {Case{"status 3", false, {false, 3}}, Case{"SIGKILL", true, {true, 9}}}) {
        SCOPED_TRACE(c.name);
        Child child([](char) { ::_exit(3); });
        ASSERT_GT(child.pid, 0);
        (*recorder)->Expect(child.pid);
        // The child is expected but still waiting for its go-ahead, so there is no exit to tell.
        EXPECT_EQ((*recorder)->ExitOf(child.pid), std::nullopt);
        if (c.killed) {
            ::kill(child.pid, SIGKILL);
        } else {
            child.Go();
        }
        std::optional<ProcessExit> exit;
        // The handle can turn ready for something other than this child's exit, so one wake-up is
        // no answer and ExitOf is asked again after each. If a wait runs out, exit stays empty and
        // the comparison below fails.
        while (!exit && readyWithin((*recorder)->Handle(), POLLIN, deadlineMs)) {
            exit = (*recorder)->ExitOf(child.pid);
        }
        EXPECT_EQ(exit, c.want);
        // Reaped only after the recorder has answered, so the answer did not depend on the wait
        // status having been collected.
        child.Reap();
    }
}

TEST(NoticeMemoryLevel, ARealVersionOneGroupSaysWhenAChildPassesTheLevel) {
    if (auto available = test::MemoryGroup::Available(); !available) {
        GTEST_SKIP() << available.error().Message;
    }
    constexpr std::size_t mebibyte = 1024 * 1024;
    // The limit leaves room above the 40 MiB the child touches, so the level can be crossed
    // without the kernel killing the child for memory.
    auto group = test::MemoryGroup::Make(64 * mebibyte);
    ASSERT_TRUE(group) << group.error().Message;
    const std::string procs = group->Procs();
    // The child joins the group, says so, then on the go-ahead touches 40 MiB and waits.
    int joined[2];
    ASSERT_EQ(::pipe(joined), 0);
    Child child([&](char) {
        void* memory = ::mmap(nullptr, 40 * mebibyte, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            // The pages of an anonymous mapping are charged when they are first written, so mmap
            // alone would not raise the group's usage.
            std::memset(memory, 1, 40 * mebibyte);
        }
        ignore(::write(joined[1], "t", 1));
        ::pause();
    });
    ASSERT_GT(child.pid, 0);
    const int procsFd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(procsFd, 0);
    const std::string pidText = std::to_string(child.pid);
    // The child is moved while it still waits for its go-ahead, so the memory it touches later is
    // charged to this group.
    ASSERT_EQ(::write(procsFd, pidText.data(), pidText.size()),
              static_cast<ssize_t>(pidText.size()));
    ::close(procsFd);

    LinuxProcessFacts facts;
    auto notice = facts.NoticeMemoryLevel(child.pid, 50);
    ASSERT_TRUE(notice) << notice.error().Message;
    auto held = facts.HoldMemoryGroup(child.pid);
    ASSERT_TRUE(held) << held.error().Message;
    // Checked before the go-ahead, so that the readiness seen afterwards comes from the memory the
    // child touched.
    EXPECT_FALSE(readyWithin((*notice)->Handle(), POLLIN, 0));
    child.Go();
    EXPECT_TRUE(readyWithin((*notice)->Handle(), POLLIN, deadlineMs));
    EXPECT_TRUE((*notice)->Take());
    char byte = 0;
    // The notice can fire while the child is still filling its memory. Its byte comes after the
    // memset, so the figures below are read with all 40 MiB in place.
    ASSERT_EQ(::read(joined[0], &byte, 1), 1);

    const auto figures = (*held)->Figures();
    ASSERT_TRUE(figures) << figures.error().Message;
    EXPECT_EQ(figures->Version, 1);
    EXPECT_EQ(figures->Group, group->Name());
    EXPECT_EQ(figures->Limit, 64 * mebibyte);
    EXPECT_GE(figures->Usage, 40 * mebibyte);
    EXPECT_LE(figures->WorkingSet, figures->Usage);
    ASSERT_FALSE(figures->Breakdown.empty());
    EXPECT_EQ(figures->Breakdown.front().first, "rss");
    EXPECT_GE(figures->Breakdown.front().second, 40 * mebibyte);
    EXPECT_EQ(figures->OomKills, 0u);
    ::close(joined[0]);
    ::close(joined[1]);

    // Without a limit there is no level to cross.
    const auto none = facts.NoticeMemoryLevel(::getpid(), 50);
    // The test process may itself run in a group with a limit, as in a container. The error is
    // checked only where no group was found for it.
    if (const auto self = facts.MemoryAgainstLimit(::getpid()); self && self->CgroupVersion == 0) {
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().Message, "no memory group limits the process");
    }
}

TEST(PressureOf, ReadsTheKernelsFileAndSetsAStallTrigger) {
    LinuxProcessFacts facts;
    const auto pressure = facts.PressureOf(::getpid());
    // Skips only if the machine's own pressure file cannot be read either. If that file is
    // readable, missing figures fail the test at the next check.
    if (!pressure && ::access("/proc/pressure/memory", R_OK) != 0) {
        GTEST_SKIP() << "this kernel keeps no pressure figures: " << pressure.error().Message;
    }
    ASSERT_TRUE(pressure) << pressure.error().Message;
    EXPECT_GE(pressure->Some10, 0.0);
    EXPECT_LE(pressure->Some10, 100.0);
    EXPECT_TRUE(pressure->Source.starts_with("cgroup v2 /") || pressure->Source == "the machine's")
        << pressure->Source;
    const auto trigger = facts.NoticePressure(::getpid(), 50);
    // Figures can be readable where a trigger cannot be set, so a refusal here skips the rest and
    // does not fail.
    if (!trigger) {
        GTEST_SKIP() << "no stall trigger here: " << trigger.error().Message;
    }
    EXPECT_GE((*trigger)->Handle(), 0);
}

TEST(KernelLog, OpensAtItsEndAndNamesNoVictimThatWasNot) {
    LinuxProcessFacts facts;
    if (!facts.Superuser()) {
        GTEST_SKIP() << "/dev/kmsg is read by root here";
    }
    auto log = facts.OpenKernelLog();
    ASSERT_TRUE(log) << log.error().Message;
    // The test process is alive, so it cannot be a victim, whatever the log holds about others.
    EXPECT_FALSE((*log)->KilledForMemory(::getpid()));
}

TEST(GlanceAtFile, ReadsOnlyRegularFilesAndNeverFollowsALink) {
    test::TempDir dir;
    const std::string file = dir.WriteFile("hs_err_pid1.log", "0123456789");
    LinuxProcessFacts facts;
    const auto whole = facts.GlanceAtFile(file, 100);
    ASSERT_TRUE(whole) << whole.error().Message;
    EXPECT_EQ(whole->Text, "0123456789");
    EXPECT_EQ(whole->Size, 10u);
    EXPECT_EQ(whole->Owner, ::geteuid());
    const auto cut = facts.GlanceAtFile(file, 4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->Text, "0123");
    // Size is that of the file and not of the text returned: 4 bytes were read, yet 10 are
    // reported, which lets a caller see that the text was cut.
    EXPECT_EQ(cut->Size, 10u);
    const std::string link = dir.File("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to a readable file, a FIFO that could block an open, a directory and a missing name
    // are all refused with an error, not with an empty text.
    for (const std::string& refused : {link, fifo, dir.Path(), dir.File("missing")}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(facts.GlanceAtFile(refused, 100));
    }
}

}  // namespace
}  // namespace trevlin::platform
