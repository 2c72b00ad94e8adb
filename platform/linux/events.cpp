// Ticks, signals and watched descriptors for the watch loop.
#include "platform/linux/events.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace trevlin::platform {
namespace {

struct SignalInfo {
    int Number;
    std::string_view Description;  // empty: swallowed, never reaches the loop
};

// Termination requests end the watch, and so does every other asynchronous signal whose default
// action would end the process without the stop message (timers, resource limits, power
// failure); the child-exit signal is passed on for the loop to ignore. The rest would only end a
// watch by accident (a resized terminal, out-of-band data, a resumed job, a reader that went
// away), so they are taken out of the way here. Synchronous fault signals and job control are not
// subscribed and keep their default action.
constexpr std::array<SignalInfo, 19> subscribedSignals = {{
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
    {SIGWINCH, ""},
    {SIGURG, ""},
    {SIGCONT, ""},
    {SIGPIPE, ""},
}};

sigset_t subscribedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const SignalInfo& info : subscribedSignals) {
        sigaddset(&set, info.Number);
    }
    return set;
}

std::string_view describe(int number) {
    for (const SignalInfo& info : subscribedSignals) {
        if (info.Number == number) {
            return info.Description;
        }
    }
    return {};
}

/// The subscribed signals whose arrival ends a watch: all but the child-exit signal and the
/// swallowed ones.
bool endsWatch(int number) { return number != SIGCHLD && !describe(number).empty(); }

/// The event a delivered signal stands for; nothing for a swallowed one.
std::optional<Event> signalEvent(int number) {
    const std::string_view description = describe(number);
    if (description.empty()) {
        return std::nullopt;
    }
    const EventKind kind = number == SIGCHLD ? EventKind::ChildExited : EventKind::Stop;
    return Event{kind, std::string(description)};
}

}  // namespace

LinuxEventSource::~LinuxEventSource() { Stop(); }

util::Result<void> LinuxEventSource::Start(std::chrono::seconds period) {
    if (period.count() < 1) {
        return util::Fail("the check period must be at least 1 second");
    }
    Stop();
    pendingStop.reset();
    const sigset_t set = subscribedSet();
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, &previousMask); err != 0) {
        return tl::unexpected(util::SystemError("blocking", "the watch signals", err));
    }
    subscribed = true;

    signals.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.Valid()) {
        const int err = errno;
        Stop();
        return tl::unexpected(util::SystemError("creating", "the signal descriptor", err));
    }
    timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.Valid()) {
        const int err = errno;
        Stop();
        return tl::unexpected(util::SystemError("creating", "the check timer", err));
    }
    // it_value is relative: the first expiry is one full period away, then one every period.
    // Expiries that nobody reads add up in one counter, which is the single pending tick.
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(period.count());
    spec.it_interval.tv_sec = static_cast<time_t>(period.count());
    if (::timerfd_settime(timer.Get(), 0, &spec, nullptr) != 0) {
        const int err = errno;
        Stop();
        return tl::unexpected(util::SystemError("arming", "the check timer", err));
    }
    return {};
}

util::Result<Event> LinuxEventSource::Next() {
    if (!subscribed || !timer.Valid()) {
        return util::Fail("waiting for the next check failed: the event source is not started");
    }
    if (pendingStop) {
        return *std::exchange(pendingStop, std::nullopt);
    }
    for (;;) {
        // The epoll set is one more readable descriptor here; poll keeps the signal-first order
        // that a single epoll wait over everything would not give.
        std::array<pollfd, 3> fds = {{{signals.Get(), POLLIN, 0},
                                      {timer.Get(), POLLIN, 0},
                                      {watchSet.Valid() ? watchSet.Get() : -1, POLLIN, 0}}};
        // With a ready descriptor in hand, only a signal that is already there goes before it.
        const int timeout = readyTokens.empty() ? -1 : 0;
        const int ready = RetryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), timeout); });
        if (ready < 0) {
            return tl::unexpected(util::SystemError("waiting for", "the next check", errno));
        }
        // A signal goes first, so one that came in during a long action ends the watch before
        // another check starts.
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            const ssize_t got =
                RetryOnInterrupt([&] { return ::read(signals.Get(), &info, sizeof info); });
            if (got == static_cast<ssize_t>(sizeof info)) {
                if (auto event = signalEvent(static_cast<int>(info.ssi_signo))) {
                    return *std::move(event);
                }
                continue;
            }
            if (got < 0 && errno != EAGAIN) {
                return tl::unexpected(util::SystemError("reading", "a delivered signal", errno));
            }
        }
        if ((fds[2].revents & POLLIN) != 0) {
            if (auto collected = collectReady(); !collected) {
                return tl::unexpected(collected.error());
            }
        }
        if (!readyTokens.empty()) {
            const std::uint64_t token = readyTokens.front();
            readyTokens.pop_front();
            return Event{EventKind::Ready, {}, token};
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t expiries = 0;
            const ssize_t got =
                RetryOnInterrupt([&] { return ::read(timer.Get(), &expiries, sizeof expiries); });
            if (got == static_cast<ssize_t>(sizeof expiries)) {
                return Event{EventKind::Tick, {}};
            }
            if (got < 0 && errno != EAGAIN) {
                return tl::unexpected(util::SystemError("reading", "the check timer", errno));
            }
        }
    }
}

util::Result<void> LinuxEventSource::collectReady() {
    std::array<epoll_event, 16> events{};
    for (;;) {
        const int got = RetryOnInterrupt([&] {
            return ::epoll_wait(watchSet.Get(), events.data(), static_cast<int>(events.size()), 0);
        });
        if (got < 0) {
            return tl::unexpected(
                util::SystemError("waiting for", "the watched descriptors", errno));
        }
        for (int i = 0; i < got; ++i) {
            const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
            // Said once however often it was woken meanwhile; an event of a token unwatched
            // since is not said at all.
            if (watched.contains(token) &&
                std::find(readyTokens.begin(), readyTokens.end(), token) == readyTokens.end()) {
                readyTokens.push_back(token);
            }
        }
        if (got < static_cast<int>(events.size())) {
            return {};
        }
    }
}

util::Result<void> LinuxEventSource::Watch(int descriptor, std::uint64_t token) {
    if (watched.contains(token)) {
        return util::Fail(
            fmt::format("watching descriptor {} failed: token {} is in use", descriptor, token));
    }
    if (!watchSet.Valid()) {
        watchSet.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!watchSet.Valid()) {
            return tl::unexpected(
                util::SystemError("creating", "the set of watched descriptors", errno));
        }
    }
    // Edge-triggered: an owner that reads only part of what is ready, or nothing (a process
    // descriptor stays readable once its process has ended), is not woken again for the same.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLPRI | EPOLLET;
    event.data.u64 = token;
    if (::epoll_ctl(watchSet.Get(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
        return tl::unexpected(
            util::SystemError("watching", fmt::format("descriptor {}", descriptor), errno));
    }
    watched.emplace(token, descriptor);
    return {};
}

void LinuxEventSource::Unwatch(std::uint64_t token) {
    const auto it = watched.find(token);
    if (it == watched.end()) {
        return;
    }
    if (watchSet.Valid()) {
        // Fails only for a descriptor closed already, which the set has dropped by itself.
        ::epoll_ctl(watchSet.Get(), EPOLL_CTL_DEL, it->second, nullptr);
    }
    watched.erase(it);
    std::erase(readyTokens, token);
}

int LinuxEventSource::TakeStopRequests() {
    if (!signals.Valid()) {
        return 0;
    }
    int taken = 0;
    signalfd_siginfo info{};
    while (RetryOnInterrupt([&] { return ::read(signals.Get(), &info, sizeof info); }) ==
           static_cast<ssize_t>(sizeof info)) {
        const int number = static_cast<int>(info.ssi_signo);
        if (!endsWatch(number)) {
            continue;
        }
        ++taken;
        if (!pendingStop) {
            pendingStop = signalEvent(number);
        }
    }
    return taken;
}

bool LinuxEventSource::StopPending() {
    (void)TakeStopRequests();
    return pendingStop.has_value();
}

bool LinuxEventSource::WaitUnlessStopped(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (StopPending()) {
            return false;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        // A child's end or a swallowed signal also wakes the poll; the loop then waits on.
        pollfd fd{signals.Get(), POLLIN, 0};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
        if (::poll(&fd, signals.Valid() ? 1 : 0, timeout) < 0 && errno != EINTR) {
            return !StopPending();
        }
    }
}

int LinuxEventSource::WaitHandle() const { return signals.Get(); }

void LinuxEventSource::Stop() {
    timer.Reset();
    // What was ready for the watch that ended is not said to the next one.
    if (watchSet.Valid()) {
        static_cast<void>(collectReady());
    }
    readyTokens.clear();
    if (subscribed) {
        // Ignored before they are unblocked: a signal that ends a watch, arriving after the watch
        // has ended, would otherwise kill the process on its way out with a signal status. So
        // would a late broken-pipe signal, swallowed during the watch but fatal by default.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const SignalInfo& info : subscribedSignals) {
            if (endsWatch(info.Number) || info.Number == SIGPIPE) {
                ::sigaction(info.Number, &ignore, nullptr);
            }
        }
    }
    if (signals.Valid()) {
        // Signals meant for the watch that just ended must not take their default action (and,
        // for a late SIGTERM, kill the process) once they are unblocked.
        signalfd_siginfo info{};
        while (RetryOnInterrupt([&] { return ::read(signals.Get(), &info, sizeof info); }) > 0) {
        }
        signals.Reset();
    }
    if (subscribed) {
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        subscribed = false;
    }
}

}  // namespace trevlin::platform
