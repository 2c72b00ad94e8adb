// The platform objects the commands work with, created once by the entry and handed down.
#pragma once

namespace trevlin::platform {
class ProcessFacts;
class CommandRunner;
class Clock;
class Host;
class Files;
class EventSource;
class Daemonizer;
class Terminal;
}  // namespace trevlin::platform

namespace trevlin::cmd {

/// References to the real (or, in tests, fake) platform facilities. All outlive the command.
/// Each facility is added here, and created in the entry, by the change that introduces it.
struct Platform {
    platform::ProcessFacts& Processes;
    platform::CommandRunner& Runner;
    platform::Clock& Clock;
    platform::Host& Host;
    platform::Files& Files;
    platform::Terminal& Terminal;
    /// Ticks and signals for the watch loop.
    platform::EventSource& Events;
    platform::Daemonizer& Daemonizer;
};

}  // namespace trevlin::cmd
