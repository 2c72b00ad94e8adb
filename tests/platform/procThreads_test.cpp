// The task directory reader on made trees (threads without files, files of other units) and on
// this test process's own threads, named, spinning and coming and going while they are read.
#include "platform/linux/procThreads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using namespace std::chrono_literals;

std::string statLine(std::int32_t tid, std::string_view comm, int utime, int stime) {
    return fmt::format(
        "{} ({}) S 1 4242 4242 0 -1 4194560 30 0 3 0 {} {} 0 0 20 0 27 0 12345 3094016000 25000 "
        "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n",
        tid, comm, utime, stime);
}

TEST(ReadThreadTimes, ReadsEachThreadAndLeavesOutTheOnesWithoutFiles) {
    test::TempDir dir;
    const std::string task = "proc/4242/task/";
    // Ticks at 100 a second; schedstat, where there, in nanoseconds.
    dir.WriteFile(task + "4242/stat", statLine(4242, "java", 100, 50));
    dir.WriteFile(task + "4242/schedstat", "1500000123 7 9\n");
    dir.WriteFile(task + "4250/stat", statLine(4250, "busy) R (x", 30, 20));
    dir.WriteFile(task + "4251/stat", statLine(4251, "\x1b[2J", 1, 0));
    dir.WriteFile(task + "4251/schedstat", "garbage\n");
    // Ended while the directory was listed: its directory is left, its files are gone.
    dir.WriteFile(task + "4252/cmdline", "");
    // A stat line that makes no sense, and a name that is no thread id.
    dir.WriteFile(task + "4253/stat", "4253 (broken");
    dir.WriteFile(task + "self/stat", statLine(1, "not a thread", 1, 1));

    auto threads = ReadThreadTimes(dir.File("proc"), 4242, 100);
    ASSERT_TRUE(threads) << threads.error().Message;
    std::sort(threads->begin(), threads->end(),
              [](const ThreadTime& a, const ThreadTime& b) { return a.Tid < b.Tid; });
    const std::vector<ThreadTime> expected = {
        {4242, "java", 1500000123ns},
        {4250, "busy) R (x", 500ms},
        // A schedstat that makes no sense leaves the ticks.
        {4251, "\x1b[2J", 10ms},
    };
    EXPECT_EQ(*threads, expected);

    const auto gone = ReadThreadTimes(dir.File("proc"), 4243, 100);
    ASSERT_FALSE(gone);
    EXPECT_EQ(
        gone.error().Message,
        fmt::format("opening {}/4243/task failed: No such file or directory", dir.File("proc")));
    EXPECT_FALSE(ReadThreadTimes(dir.File("proc"), 0, 100));
}

TEST(ReadThreadTimes, FindsANamedSpinningThreadOfThisProcessAndItsTime) {
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> tid{0};
    std::thread spinner([&] {
        pthread_setname_np(pthread_self(), "trevlin-spin");
        tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
        while (!stop) {
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const auto spinning = [&](const std::vector<ThreadTime>& threads) {
        return std::find_if(threads.begin(), threads.end(),
                            [&](const ThreadTime& t) { return t.Tid == tid; });
    };
    // Polled: the name is set by the thread itself, and its time grows as it is scheduled.
    std::chrono::nanoseconds first{-1};
    bool grew = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!grew && std::chrono::steady_clock::now() < deadline) {
        const auto threads = ReadThreadTimes("/proc", ::getpid(), 100);
        ASSERT_TRUE(threads) << threads.error().Message;
        const auto it = spinning(*threads);
        ASSERT_NE(it, threads->end());
        if (it->Name != "trevlin-spin") {
            continue;
        }
        if (first.count() < 0) {
            first = it->Cpu;
        } else {
            grew = it->Cpu > first;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    spinner.join();
    EXPECT_TRUE(grew);
}

TEST(ReadThreadTimes, ThreadsEndingWhileTheyAreReadAreLeftOutQuietly) {
    std::atomic<bool> stop{false};
    // Threads start and end all the time while the directory is read again and again.
    std::thread churn([&] {
        while (!stop) {
            std::vector<std::thread> some;
            for (int i = 0; i < 8; ++i) {
                some.emplace_back([] {});
            }
            for (auto& t : some) {
                t.join();
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        const auto threads = ReadThreadTimes("/proc", ::getpid(), 100);
        ASSERT_TRUE(threads) << threads.error().Message;
        // At least this thread and the churning one.
        EXPECT_GE(threads->size(), 2u);
    }
    stop = true;
    churn.join();
}

}  // namespace
}  // namespace trevlin::platform
