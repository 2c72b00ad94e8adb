// The self-updater: asks the update service for a newer release that suits this client, downloads
// it and installs it over the running executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "selfupdater/code.hpp"
#include "util/result.hpp"

namespace trevlin::selfupdater {

/// Largest answer to the update check that is read; a larger one is a bad answer.
constexpr std::size_t MaxCheckAnswerBytes = 1024 * 1024;

/// Defaults of the download's bounds; a build sets its own through the updater's options.
constexpr std::uint64_t DefaultMaxDownloadBytes = 256 * 1024 * 1024;
constexpr std::chrono::seconds DefaultDownloadTimeLimit{600};

/// How the update check and the download reach the service. Verification of the service's
/// certificate and host name is always on; only whom to trust can change.
struct HttpClient {
    /// CA bundle trusted instead of the system's store; empty means the system's store.
    std::string CABundle;
    /// Limit for the whole check, answer body included.
    std::chrono::milliseconds Timeout{5000};
    /// Largest download that is accepted; a longer answer is stopped and its file removed.
    std::uint64_t MaxDownloadBytes = DefaultMaxDownloadBytes;
    /// Limit for the whole download. Besides it, a download that stalls for a minute fails.
    std::chrono::seconds DownloadTimeLimit = DefaultDownloadTimeLimit;
};

/// One update operation's updater. Holds no state between calls; made afresh for each operation.
/// Blocks its caller during network and file work.
class SelfUpdater {
public:
    /// Both facilities must outlive the updater.
    SelfUpdater(platform::Host& host, platform::Files& files) : host_(&host), files_(&files) {}

    /// Scheme and host of the update service, no trailing "/". The check asks
    /// BaseURL + "/assets/latest"; a release downloads from BaseURL + its Path.
    std::string BaseURL;
    HttpClient httpClient;

    /// Asks the service for the first release in its list that is newer than currentVersion and
    /// built for code's product, OS and architecture. Returns that release with URL set, nothing
    /// when none suits, or an error whose text says why the check failed. A chosen release whose
    /// Path could lead anywhere but to a path on the service (see internal::checkReleasePath)
    /// fails the check.
    [[nodiscard]] util::Result<std::optional<Release>> GetUpdate(std::string_view currentVersion,
                                                                 const Code* code);

    /// Downloads release.URL into a new owner-only file "update-<digits>" in the temporary
    /// directory and returns its path. The answer may hold at most httpClient.MaxDownloadBytes,
    /// and no more than release.Size when that is positive; a longer one is stopped, its file
    /// removed, and so is a release whose size is above the bound (before any request). The whole
    /// download must end within httpClient.DownloadTimeLimit. When the transfer itself fails the
    /// file is left behind, empty or partly written.
    [[nodiscard]] util::Result<std::string> Download(const Release& release);

    /// Downloads the release and installs it only when every check of the download passes: its
    /// size is release.Size when that is not 0, it is not empty, it is a 64-bit ELF executable for
    /// this build's machine whose headers and loaded segments lie within it, and its SHA-256
    /// digest is release.SHA256 when the release has one. A failed check removes the download and
    /// fails with "checking download: <reason>; nothing installed". The running executable is
    /// replaced in one rename, so it is never partly written; when that fails the build is left
    /// beside it as "<exe>_v<version>.exe" and the error names both files.
    [[nodiscard]] util::Result<void> ApplyRelease(const Release& release);

private:
    platform::Host* host_;
    platform::Files* files_;
};

/// Changes a new updater before New returns it.
using Option = std::function<void(SelfUpdater&)>;

/// Returns an updater for host and files, with the options applied in order.
[[nodiscard]] SelfUpdater New(platform::Host& host, platform::Files& files,
                              const std::vector<Option>& options = {});

/// Options: the service's base URL, a CA bundle for it, and the download's size bound and time
/// limit.
[[nodiscard]] Option WithBaseURL(std::string baseURL);
[[nodiscard]] Option WithCABundle(std::string path);
[[nodiscard]] Option WithDownloadLimits(std::uint64_t maxBytes, std::chrono::seconds timeLimit);

namespace internal {

/// Returns exe without one trailing ".exe", then "_v", version and ".exe".
[[nodiscard]] std::string sideBySideName(std::string_view exe, std::string_view version);

/// Copies source over the existing file target, flushes it and checks that the sizes agree.
[[nodiscard]] util::Result<void> copyFile(platform::Files& files, const std::string& target,
                                          const std::string& source);

/// Returns the SHA-256 digest of the file at path in lower-case hex.
[[nodiscard]] util::Result<std::string> fileSHA256(platform::Files& files, const std::string& path);

/// Checks that a release's Path, joined to the base URL, can only name a path on the service:
/// it starts with "/" and holds no "@", no backslash, no "://" and no blank or control character.
[[nodiscard]] util::Result<void> checkReleasePath(std::string_view path);

}  // namespace internal

}  // namespace trevlin::selfupdater
