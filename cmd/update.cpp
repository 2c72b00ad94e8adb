// The update command and the automatic update offer: describe this client to the update service,
// ask it for a newer release, and install it (after asking, in the offer).
#include "cmd/update.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/daemonizer.hpp"
#include "processlocator/processlocator.hpp"
#include "selfupdater/updater.hpp"
#include "util/log.hpp"
#include "util/prompt.hpp"

namespace trevlin::cmd {
namespace {

constexpr std::string_view productName = "trevlin";
constexpr std::string_view portalMessage =
    "Update not possible. Please download the new version directly from the portal.";

/// Ends the process now with status 0, after the offer has installed an update.
[[noreturn]] void endNormally() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
}

selfupdater::SelfUpdater newUpdater(Platform& platform) {
    return selfupdater::New(platform.Host, platform.Files,
                            {selfupdater::WithBaseURL(platform.Update.BaseURL),
                             selfupdater::WithCABundle(platform.Update.CABundle),
                             selfupdater::WithDownloadLimits(platform.Update.MaxDownloadBytes,
                                                             platform.Update.DownloadTimeLimit)});
}

/// Adds what discovery finds about the runtimes on this machine. The last record's versions are
/// the ones sent; a failed discovery leaves the fields as they are. The discovery is the run's
/// own, which the command that follows the offer reads again.
void addRuntimeFacts(Platform& platform, const processlocator::SharedDiscovery& discovery,
                     selfupdater::Code& code) {
    const auto& processes =
        discovery.Runtimes(platform.Processes, platform.Host, platform.Files, platform.Runner);
    if (!processes) {
        return;
    }
    code.TotalRuntimes = static_cast<std::int64_t>(processes->size());
    for (const auto& process : *processes) {
        code.JavaVersion = process.JavaVersion;
        code.VarnVersion = process.VarnVersion;
        code.TotalApps += process.AppsCount;
    }
}

}  // namespace

CommandDefinition UpdateCommand() {
    return CommandDefinition{
        CommandInfo{"update", "u", "Update the tool to the latest version available", "",
                    "trevlin update"},
        [](Command&) {}, doUpdate};
}

std::string commandText(const Invocation& invocation) {
    std::string text = invocation.Name;
    for (const auto& option : invocation.Options) {
        text += fmt::format(" {}={}", option.Name, option.Value);
    }
    return text;
}

util::Result<bool> selfUpdate(Platform& platform, std::string_view currentVersion,
                              std::string_view product, std::string_view client,
                              const Invocation& command) {
    auto updater = newUpdater(platform);
    auto code = selfupdater::NewCode(platform.Host, product, client);
    code.ToolVersion = std::string(currentVersion);
    code.Command = commandText(command);
    addRuntimeFacts(platform, command.Discovery, code);

    const auto found = updater.GetUpdate(currentVersion, &code);
    if (!found || !found->has_value()) {
        // The check's own error is not shown: the offer must never stand in the way.
        if (!found) {
            util::log::Debug("update check failed: {}", found.error());
        }
        util::log::Info("Version {}\n", currentVersion);
        return false;
    }
    const selfupdater::Release& release = **found;
    const auto yes = util::prompt::Confirm(
        platform.Terminal,
        util::prompt::ConfirmSpec{
            fmt::format("New version {} found (current {}). Do you want to update?",
                        release.Version, currentVersion),
            false, ""});
    if (!yes || !*yes) {
        return false;
    }
    util::log::Info("Updating to version {}...", release.Version);
    if (auto applied = updater.ApplyRelease(release); !applied) {
        return tl::unexpected(applied.error());
    }
    util::log::Info("Application updated to version {}\n", release.Version);
    if (!release.Changelog.empty()) {
        util::log::Info("CHANGELOG\n{}\n", release.Changelog);
    }
    return true;
}

void OfferUpdate(Platform& platform, const Invocation& invocation) {
    if (!platform.Update.SelfUpdate || invocation.Globals.Script || invocation.Name == "update" ||
        invocation.Name == "help" || platform.Daemonizer.IsDetachedCopy()) {
        return;
    }
    const auto installed = selfUpdate(platform, invocation.Version, productName, "", invocation);
    if (!installed) {
        util::log::Warn("Failed to update, {}", installed.error());
        return;
    }
    if (*installed) {
        // The running process is still the old version: the user starts the new one.
        util::log::Info("Please retry.");
        endNormally();
    }
}

int doUpdate(Platform& platform, const Invocation& invocation) {
    if (!platform.Update.SelfUpdate) {
        util::log::Info("{}", PackagedUpdateNote);
        return 0;
    }
    util::log::Info("Current version {}.\n", invocation.Version);
    auto updater = newUpdater(platform);
    auto code = selfupdater::NewCode(platform.Host, productName, "");
    addRuntimeFacts(platform, invocation.Discovery, code);

    const auto found = updater.GetUpdate(invocation.Version, &code);
    if (!found) {
        util::log::Debug("update check failed: {}", found.error());
        util::log::Error("{}", portalMessage);
        return 1;
    }
    if (!found->has_value()) {
        util::log::Info("Current version is up-to-date.");
        return 0;
    }
    const selfupdater::Release& release = **found;
    util::log::Info("New version {} found. Updating...", release.Version);
    if (auto applied = updater.ApplyRelease(release); !applied) {
        util::log::Debug("update failed: {}", applied.error());
        util::log::Error("{}", portalMessage);
        return 1;
    }
    util::log::Info("Application updated to version {}\n", release.Version);
    return 0;
}

}  // namespace trevlin::cmd
