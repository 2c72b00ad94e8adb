// The platform objects the commands work with, created once by the entry and handed down.
#pragma once

namespace trevlin::platform {
class ProcessFacts;
class CommandRunner;
class Clock;
class EventSource;
class Daemonizer;
class Terminal;
class Files;
class Host;
}  // namespace trevlin::platform

namespace trevlin::cmd {

/// References to the real (or, in tests, fake) platform facilities. All outlive the command.
struct Platform {
    platform::ProcessFacts& Processes;
    platform::CommandRunner& Runner;
    platform::Clock& Clock;
    platform::EventSource& Events;  ///< periodic ticks and delivered signals
    platform::Daemonizer& Daemonizer;
    platform::Terminal& Terminal;
    platform::Files& Files;
    platform::Host& Host;  ///< host name, OS facts, the running executable
};

}  // namespace trevlin::cmd
