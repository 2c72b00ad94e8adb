// Every facility a command works with, as the fakes of unit tests, and the cmd::Platform that
// refers to them: the one fixture the command tests build their platform from.
#pragma once

#include <chrono>

#include "cmd/context.hpp"
#include "platform/linux/files.hpp"
#include "tests/fakes/fakeClock.hpp"
#include "tests/fakes/fakeHost.hpp"
#include "tests/fakes/fakeTerminal.hpp"
#include "tests/fakes/processFacts.hpp"
#include "tests/fakes/recordingDaemonizer.hpp"
#include "tests/fakes/scriptedEvents.hpp"
#include "tests/fakes/scriptedRunner.hpp"

namespace trevlin::fakes {

/// Made-up processes, a scripted runner, terminal and event source, a clock set by hand and a
/// daemonizer that only records. Reports are the one thing written for real, by the Linux files
/// facility, into whatever directory a test names. A test changes the members (a new terminal
/// script, processes, runner answers) and hands Platform to the code under test. Neither copied
/// nor moved: Platform refers to the members.
struct FakePlatform {
    explicit FakePlatform(std::chrono::system_clock::time_point now = {}) : Clock(now) {}
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    FakeProcessFacts Processes;
    ScriptedRunner Runner;
    fakes::FakeClock Clock;
    FakeHost Host;
    platform::LinuxFiles Files;
    fakes::FakeTerminal Terminal;
    ScriptedEvents Events;
    RecordingDaemonizer Daemonizer;
    cmd::Platform Platform{Processes, Runner, Clock, Host, Files, Terminal, Events, Daemonizer};
};

}  // namespace trevlin::fakes
