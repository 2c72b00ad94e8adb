// The entry: writes the banner, sets up the logger, builds the real platform objects once and hands
// the command line to the root command.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/context.hpp"
#include "cmd/root.hpp"
#include "platform/clock.hpp"
#include "platform/linux/commandRunner.hpp"
#include "platform/linux/daemonizer.hpp"
#include "platform/linux/events.hpp"
#include "platform/linux/files.hpp"
#include "platform/linux/host.hpp"
#include "platform/linux/processFacts.hpp"
#include "platform/linux/standardStreams.hpp"
#include "platform/linux/terminal.hpp"
#if TREVLIN_UPLOAD
#include "storage/s3Service.hpp"
#endif
#include "util/log.hpp"

namespace {

/// Run at exit, whichever way the tool ends: what could not be written to standard output (a
/// full disk, a closed stream) makes the run a failure, said on standard error.
void checkStandardOutput() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && std::ferror(stdout) == 0) {
        return;
    }
    const std::string message = reason != 0
                                    ? fmt::format("Error: writing to standard output failed: {}\n",
                                                  trevlin::util::ErrnoText(reason))
                                    : std::string("Error: writing to standard output failed\n");
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace trevlin;
    constexpr const char* programVersion = TREVLIN_VERSION;

    platform::HoldClosedStandardStreams();
    // Registered first so that it runs last, after the other exit handlers have done their work.
    std::atexit(checkStandardOutput);

    util::log::ResetStartTime();
    // A daemon copy removes its pid file when it ends.
    platform::RemovePidFileAtExit();

    // Colours are on unless NO_COLOR has a value (the no-color.org convention), terminal or not;
    // the level stays at info until --debug raises it.
    const char* noColour = std::getenv("NO_COLOR");
    util::log::SetColours(noColour == nullptr || *noColour == '\0');
    // Under systemd, with standard error in the journal, each line says its priority.
    util::log::SetJournal(platform::StandardErrorIsJournal());
    util::log::SetLevel(util::log::Level::Info);

    platform::LinuxProcessFacts processes;
    platform::LinuxCommandRunner runner;
    platform::SystemClock clock;
    platform::LinuxHost host;
    platform::LinuxFiles files;
    platform::LinuxTerminal terminal;
    platform::LinuxEventSource events;
    platform::LinuxDaemonizer daemonizer;
    // The update service, and whether the tool updates itself at all, are settings of the build,
    // not of the user.
    const cmd::UpdateService updateService{
        TREVLIN_UPDATE_BASE_URL, TREVLIN_UPDATE_CA_BUNDLE, TREVLIN_SELF_UPDATE != 0,
        TREVLIN_UPDATE_MAX_DOWNLOAD_BYTES,
        std::chrono::seconds(TREVLIN_UPDATE_DOWNLOAD_TIME_LIMIT)};
#if TREVLIN_UPLOAD
    // Uploads read their keys from this process's environment, as every S3 tool does.
    storage::S3UploadService uploadService(
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        },
        files, host);
    watcher::UploadService* uploads = &uploadService;
#else
    watcher::UploadService* uploads = nullptr;
#endif
    cmd::Platform platform{processes, runner, clock,      host,          files,
                           terminal,  events, daemonizer, updateService, uploads};

    // A rejected command line or a failed command ends, as a fatal line does, without the final
    // empty line.
    // Output that programs read (pids --json) goes alone to standard output.
    bool plainOutput = false;
    const auto parsed = [&plainOutput](bool plain) {
        plainOutput = plain;
        if (!plain) {
            const std::string banner = cmd::Banner(TREVLIN_VERSION);
            std::fwrite(banner.data(), 1, banner.size(), stdout);
            std::fflush(stdout);
        }
    };
    if (cmd::Execute(programVersion, argc, argv, platform, parsed) != 0) {
        return 1;
    }
    if (!plainOutput) {
        std::fputs("\n", stdout);
    }
    return 0;
}
