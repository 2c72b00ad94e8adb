// The update command and the automatic update offer: describe this client to the update service,
// ask it for a newer release, and install it (after asking, in the offer).
#include "cmd/update.hpp"

#include <cstdio>
#include <cstdlib>

#include "cmd/prompt.hpp"
#include "platform/daemonizer.hpp"
#include "selfupdater/updater.hpp"
#include "util/log.hpp"

namespace trevlin::cmd {
namespace {

// Checks the update service for a newer release and applies it, either as the update command or as
// an offer made before another command runs. Both paths build an updater from the platform's
// settings and send a description of this client, filled in from the discovery already stored in
// the invocation. They differ in manner: the offer asks first and lets the command go on after a
// refusal or failure, while the command installs without asking and reports failure in its exit
// status. After an installed offer the process ends, so the requested command does not run.
constexpr std::string_view productName = "trevlin";
constexpr std::string_view portalMessage =
    "Update not possible. Please download the new version directly from the portal.";

/// Ends the process now with status 0, after the offer has installed an update.
[[noreturn]] void endNormally() {
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run.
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

/// Adds what the run's discovery found about the runtimes on this machine. The last record's
/// versions are the ones sent; a failed discovery, or none, leaves the fields as they are.
void addRuntimeFacts(const Invocation& invocation, selfupdater::Code& code) {
    // Null means that no discovery ran for this invocation; a discovery that failed is caught by
    // the next check.
    if (!invocation.Discovered) {
        return;
    }
    const Runtimes& processes = *invocation.Discovered;
    if (!processes) {
        return;
    }
    code.TotalRuntimes = static_cast<std::int64_t>(processes->size());
    // App counts add up while the versions are overwritten: two records with 2 and 3 apps add 5 to
    // TotalApps and leave the second record's versions.
    for (const auto& process : *processes) {
        code.JavaVersion = process.JavaVersion;
        code.VarnVersion = process.VarnVersion;
        code.TotalApps += process.AppsCount;
    }
}

}  // namespace

// Runtimes are asked for only when self-update is on, because doUpdate otherwise returns before it
// would use them.
CommandDefinition UpdateCommand() {
    return CommandDefinition{
        CommandInfo{"update", "u", "Update the tool to the latest version available", "",
                    "trevlin update"},
        [](Command&) {}, doUpdate,
        [](const Platform& platform, const Invocation&) { return platform.Update.SelfUpdate; }};
}

// Joins the name and the set options, so pids with --json gives "pids json=true". Positional
// arguments are left out.
std::string commandText(const Invocation& invocation) {
    std::string text = invocation.Name;
    for (const auto& option : invocation.Options) {
        text += fmt::format(" {}={}", option.Name, option.Value);
    }
    return text;
}

// Returns true only after a release was applied, and false when the check failed, nothing newer
// was found or the user did not agree. An error means that applying an accepted release failed.
util::Result<bool> selfUpdate(Platform& platform, std::string_view currentVersion,
                              std::string_view product, std::string_view client,
                              const Invocation& command) {
    auto updater = newUpdater(platform);
    auto code = selfupdater::NewCode(platform.Host, product, client);
    code.ToolVersion = std::string(currentVersion);
    code.Command = commandText(command);
    addRuntimeFacts(command, code);

    const auto found = updater.GetUpdate(currentVersion, &code);
    if (!found || !found->has_value()) {
        // The check's own error is not shown: the offer must never stand in the way.
        if (!found) {
            util::log::Debug("update check failed: {}", found.error());
        }
        util::log::Info("Version {}\n", currentVersion);
        return false;
    }
    // Refers into found, which must stay alive until the changelog is logged.
    const selfupdater::Release& release = **found;
    const auto yes =
        prompt::Confirm(platform.Terminal,
                        util::prompt::ConfirmSpec{
                            fmt::format("New version {} found (current {}). Do you want to update?",
                                        release.Version, currentVersion),
                            false, ""});
    // A prompt that fails, for instance on Ctrl+C or without a terminal, counts as a no.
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

// The pre-run hook also uses this to decide whether discovery is needed, so it must stay free of
// side effects. The update command is excluded because it makes its own check.
bool UpdateOffered(const Platform& platform, const Invocation& invocation) {
    return platform.Update.SelfUpdate && !invocation.Globals.Script &&
           invocation.Name != "update" && invocation.Name != "help" &&
           !platform.Daemonizer.IsDetachedCopy();
}

void OfferUpdate(Platform& platform, const Invocation& invocation) {
    if (!UpdateOffered(platform, invocation)) {
        return;
    }
    const auto installed = selfUpdate(platform, invocation.Version, productName, "", invocation);
    // An error here is only a warning: control returns to the pre-run hook and the user's command
    // still runs.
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
    // Status 0, as a packaged tool that cannot update itself is not a failure.
    if (!platform.Update.SelfUpdate) {
        util::log::Info("{}", PackagedUpdateNote);
        return 0;
    }
    util::log::Info("Current version {}.\n", invocation.Version);
    auto updater = newUpdater(platform);
    auto code = selfupdater::NewCode(platform.Host, productName, "");
    addRuntimeFacts(invocation, code);

    const auto found = updater.GetUpdate(invocation.Version, &code);
    // Unlike in the offer, a failed check is an error here. The cause is logged at debug level
    // only, and the user is sent to the portal.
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
    // A failed install gets the same message and status 1 as a failed check; the debug line tells
    // them apart.
    if (auto applied = updater.ApplyRelease(release); !applied) {
        util::log::Debug("update failed: {}", applied.error());
        util::log::Error("{}", portalMessage);
        return 1;
    }
    util::log::Info("Application updated to version {}\n", release.Version);
    return 0;
}

}  // namespace trevlin::cmd
