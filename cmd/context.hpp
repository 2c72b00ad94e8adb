// The platform objects the commands work with, created once by the entry and handed down.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "selfupdater/updater.hpp"
#include "watcher/uploads.hpp"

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

/// Where the update service is: a setting of the build, filled in by the entry. Tests point it at
/// their local service.
struct UpdateService {
    std::string BaseURL;   ///< scheme and host, no trailing "/"
    std::string CABundle;  ///< CA bundle trusted instead of the system's store; empty: the system's
    /// False in a build for a package manager: the tool then never asks the service, and the
    /// `update` command and `--version` say that updates come from the package manager.
    bool SelfUpdate = true;
    /// Largest download accepted, and the limit of a download's whole time.
    std::uint64_t MaxDownloadBytes = selfupdater::DefaultMaxDownloadBytes;
    std::chrono::seconds DownloadTimeLimit = selfupdater::DefaultDownloadTimeLimit;
};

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
    UpdateService Update{};
    /// Where --upload copies reports; null in a build (or a test) without it.
    watcher::UploadService* Uploads = nullptr;
};

}  // namespace trevlin::cmd
