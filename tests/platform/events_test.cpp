// The Linux event source with real signals sent to this test process and a real timer.
#include "platform/linux/events.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/linux/commandRunner.hpp"
#include "platform/linux/fd.hpp"
#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

using namespace std::chrono_literals;

std::string signalOrTick(const util::Result<Event>& event) {
    if (!event) {
        return "error: " + event.error().Message;
    }
    return event->Kind == EventKind::Tick ? "tick" : event->Description;
}

/// "ready <token>" for a ready descriptor, else as signalOrTick.
std::string what(const util::Result<Event>& event) {
    if (event && event->Kind == EventKind::Ready) {
        return "ready " + std::to_string(event->Token);
    }
    return signalOrTick(event);
}

/// A pipe whose ends close with it.
struct Pipe {
    Pipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        in.Reset(ends[0]);
        out.Reset(ends[1]);
    }
    void Write() const { ASSERT_EQ(::write(out.Get(), "x", 1), 1); }
    UniqueFd in;
    UniqueFd out;
};

void bump(const UniqueFd& counter) {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(counter.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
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

// The loop is only told what is new: a descriptor left readable is not said again, and a signal
// sent afterwards is what comes next.
TEST(LinuxEventSource, ReadyDescriptorsSayWhomTheyAreForOncePerEvent) {
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    const UniqueFd counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(counter.Valid());
    Pipe pipe;
    ASSERT_TRUE(events.Watch(counter.Get(), 7));
    ASSERT_TRUE(events.Watch(pipe.in.Get(), 9));

    bump(counter);
    EXPECT_EQ(what(events.Next()), "ready 7");
    pipe.Write();
    EXPECT_EQ(what(events.Next()), "ready 9");
    // Neither was read: both stay readable, yet nothing new happened to them.
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_EQ(what(events.Next()), "user defined signal 1");

    bump(counter);
    pipe.Write();
    std::set<std::string> both = {what(events.Next()), what(events.Next())};
    EXPECT_EQ(both, (std::set<std::string>{"ready 7", "ready 9"}));
    // Each wake-up of one descriptor before the loop looks is said once.
    bump(counter);
    bump(counter);
    EXPECT_EQ(what(events.Next()), "ready 7");
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    EXPECT_EQ(what(events.Next()), "user defined signal 2");
    // The writer going away is news too.
    pipe.out.Reset();
    EXPECT_EQ(what(events.Next()), "ready 9");
    events.Unwatch(7);
    events.Unwatch(9);
}

TEST(LinuxEventSource, SignalsGoBeforeReadyDescriptors) {
    LinuxEventSource events;
    ASSERT_TRUE(events.Start(60s));
    Pipe pipe;
    ASSERT_TRUE(events.Watch(pipe.in.Get(), 1));
    pipe.Write();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(what(events.Next()), "terminated");
    EXPECT_EQ(what(events.Next()), "ready 1");
    events.Unwatch(1);
}

TEST(LinuxEventSource, UnwatchAndStopDropWhatWasReadyAndAWatchOutlastsStop) {
    LinuxEventSource events;
    Pipe pipe;
    // Registered before the source starts.
    ASSERT_TRUE(events.Watch(pipe.in.Get(), 3));
    ASSERT_TRUE(events.Start(60s));
    pipe.Write();
    events.Unwatch(3);
    events.Unwatch(3);  // a token not watched: nothing
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    EXPECT_EQ(what(events.Next()), "user defined signal 1");

    // Watched again while readable: said at once.
    ASSERT_TRUE(events.Watch(pipe.in.Get(), 3));
    EXPECT_EQ(what(events.Next()), "ready 3");

    // What was ready when the watch stopped is not the next watch's news; the registration is.
    pipe.Write();
    events.Stop();
    ASSERT_TRUE(events.Start(60s));
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    EXPECT_EQ(what(events.Next()), "user defined signal 2");
    pipe.Write();
    EXPECT_EQ(what(events.Next()), "ready 3");
    events.Unwatch(3);
}

TEST(LinuxEventSource, RefusesWhatCannotBeWaitedOnAndTokensInUse) {
    LinuxEventSource events;
    test::TempDir dir;
    test::WriteFile(dir.File("plain"), "x");
    const UniqueFd plain(::open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(plain.Valid());
    const auto file = events.Watch(plain.Get(), 1);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message, "watching descriptor " + std::to_string(plain.Get()) +
                                        " failed: Operation not permitted");
    EXPECT_FALSE(events.Watch(-1, 1));

    Pipe pipe;
    ASSERT_TRUE(events.Watch(pipe.in.Get(), 1));
    const auto again = events.Watch(pipe.out.Get(), 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message, "watching descriptor " + std::to_string(pipe.out.Get()) +
                                         " failed: token 1 is in use");
    events.Unwatch(1);
}

}  // namespace
}  // namespace trevlin::platform
