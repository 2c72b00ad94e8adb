// The Linux event source with real signals sent to this test process and a real timer.
#include "platform/linux/events.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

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
TEST(LinuxEventSource, DeliversWatchSignalsAsStopsAndTheChildExitOnItsOwn) {
    struct Case {
        int sig;
        EventKind kind;
    };
    const Case cases[] = {
        {SIGHUP, EventKind::Stop},  {SIGINT, EventKind::Stop},    {SIGQUIT, EventKind::Stop},
        {SIGTERM, EventKind::Stop}, {SIGUSR1, EventKind::Stop},   {SIGUSR2, EventKind::Stop},
        {SIGALRM, EventKind::Stop}, {SIGVTALRM, EventKind::Stop}, {SIGPROF, EventKind::Stop},
        {SIGXCPU, EventKind::Stop}, {SIGXFSZ, EventKind::Stop},   {SIGIO, EventKind::Stop},
        {SIGPWR, EventKind::Stop},  {SIGSTKFLT, EventKind::Stop}, {SIGCHLD, EventKind::ChildExited},
    };
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    std::set<std::string> descriptions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        ASSERT_EQ(::kill(::getpid(), c.sig), 0);
        const auto event = events.Next();
        ASSERT_TRUE(event) << event.error().Message;
        EXPECT_EQ(event->Kind, c.kind);
        // The description is what the log says: every signal has its own.
        EXPECT_FALSE(event->Description.empty());
        EXPECT_TRUE(descriptions.insert(event->Description).second) << event->Description;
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

TEST(LinuxEventSource, TakesStopRequestsAndKeepsTheFirstForNext) {
    LinuxEventSource events;
    EXPECT_EQ(events.TakeStopRequests(), 0);  // not started
    ASSERT_TRUE(events.Start(60s));
    ASSERT_GE(events.WaitHandle(), 0);
    // Child exits and swallowed signals are no stop requests.
    ASSERT_EQ(::kill(::getpid(), SIGCHLD), 0);
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    EXPECT_EQ(events.TakeStopRequests(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_EQ(events.TakeStopRequests(), 2);
    EXPECT_EQ(events.TakeStopRequests(), 0);
    // The lower-numbered signal is read first; it is what the loop is told.
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    const auto first = events.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Kind, EventKind::Stop);
    EXPECT_EQ(first->Description, "interrupt");
    EXPECT_EQ(signalOrTick(events.Next()), "user defined signal 1");
    events.Stop();
}

TEST(LinuxEventSource, SignalsThatEndAWatchAreIgnoredOnceItHasEnded) {
    {
        LinuxEventSource events;
        ASSERT_TRUE(events.Start(60s));
        events.Stop();
    }
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(sig);
        struct sigaction current {};
        ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_IGN);
        // Would end this test program if it were not ignored.
        ASSERT_EQ(::kill(::getpid(), sig), 0);
    }
    struct sigaction child {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &child), 0);
    EXPECT_EQ(child.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace trevlin::platform

namespace trevlin::platform {
namespace {

// A handle waited on wakes the loop with its owner, after a signal and before the tick; one that
// is forgotten, or one that is not ready, does not.
TEST(LinuxEventSource, HandlesWaitedOnComeWithTheirOwnerAfterSignalsAndBeforeTheTick) {
    int quiet[2];
    int ready[2];
    ASSERT_EQ(::pipe(quiet), 0);
    ASSERT_EQ(::pipe(ready), 0);
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(std::chrono::seconds(3600)));
    ASSERT_TRUE(events.WaitOn(quiet[0], Readiness::Readable, 7));
    ASSERT_TRUE(events.WaitOn(ready[0], Readiness::Readable, 42));
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    ::raise(SIGTERM);

    auto first = events.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Kind, EventKind::Stop);
    auto second = events.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Kind, EventKind::Ready);
    EXPECT_EQ(second->Owner, 42u);

    // Forgotten, the ready handle no longer wakes the loop: the next event is the quiet one's,
    // once it has something.
    events.Forget(ready[0]);
    ASSERT_EQ(::write(quiet[1], "x", 1), 1);
    auto third = events.Next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Kind, EventKind::Ready);
    EXPECT_EQ(third->Owner, 7u);
    EXPECT_FALSE(events.WaitOn(-1, Readiness::Readable, 1));
    events.Stop();
    for (const int fd : {quiet[0], quiet[1], ready[0], ready[1]}) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace trevlin::platform
