// The Linux event source with real signals sent to this test process and a real timer.
#include "platform/linux/events.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/linux/commandRunner.hpp"

namespace trevlin::platform {
namespace {

using namespace std::chrono_literals;

std::string signalOrTick(const util::Result<Event>& event) {
    if (!event) {
        return "error: " + event.error().Message;
    }
    return event->Kind == EventKind::Tick ? "tick" : event->Description;
}

bool blocked(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

// Each of these would end the test process by default: reaching the loop proves they are held.
TEST(LinuxEventSource, DeliversWatchSignalsWithTheirDescriptions) {
    struct Case {
        int sig;
        const char* description;
    };
    const Case cases[] = {
        {SIGHUP, "hangup"},
        {SIGINT, "interrupt"},
        {SIGQUIT, "quit"},
        {SIGTERM, "terminated"},
        {SIGUSR1, "user defined signal 1"},
        {SIGUSR2, "user defined signal 2"},
        {SIGALRM, "alarm clock"},
        {SIGVTALRM, "virtual timer expired"},
        {SIGPROF, "profiling timer expired"},
        {SIGXCPU, "CPU time limit exceeded"},
        {SIGXFSZ, "file size limit exceeded"},
        {SIGIO, "I/O possible"},
        {SIGPWR, "power failure"},
        {SIGSTKFLT, "stack fault"},
        {SIGCHLD, "child exited"},
    };
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_EQ(::kill(::getpid(), c.sig), 0);
        EXPECT_EQ(signalOrTick(events.Next()), c.description);
    }
}

TEST(LinuxEventSource, SwallowsSignalsThatMustNotEndAWatch) {
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    for (int sig : {SIGWINCH, SIGURG, SIGCONT, SIGPIPE}) {
        ASSERT_EQ(::kill(::getpid(), sig), 0);
    }
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_EQ(signalOrTick(events.Next()), "user defined signal 1");
}

TEST(LinuxEventSource, FirstTickComesAfterOnePeriodAndSignalsGoFirst) {
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(1s));
    // Sent at once: a tick at time zero would already be waiting beside it.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(signalOrTick(events.Next()), "terminated");
    EXPECT_EQ(signalOrTick(events.Next()), "tick");
    EXPECT_EQ(signalOrTick(events.Next()), "tick");
}

TEST(LinuxEventSource, ChildrenStartWithAnEmptyMaskWhileSignalsAreHeld) {
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    ASSERT_TRUE(blocked(SIGTERM));
    LinuxCommandRunner runner;
    const RunOutcome outcome = runner.Run({"grep", {"grep", "^SigBlk", "/proc/self/status"}});
    EXPECT_EQ(outcome.Output, "SigBlk:\t0000000000000000\n");
}

TEST(LinuxEventSource, StopRestoresTheMaskAndDropsUntakenSignals) {
    ASSERT_FALSE(blocked(SIGUSR2));
    {
        LinuxEventSource events;
        ASSERT_TRUE(events.Start(60s));
        // Untaken when the watch ends; once unblocked it would end this process.
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        events.Stop();
        EXPECT_FALSE(blocked(SIGUSR2));
        events.Stop();
    }
    EXPECT_FALSE(blocked(SIGTERM));
    LinuxEventSource unstarted;
    EXPECT_FALSE(unstarted.Next());
    EXPECT_FALSE(unstarted.Start(0s));
    EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
}  // namespace trevlin::platform
