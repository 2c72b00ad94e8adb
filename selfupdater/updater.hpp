// The self-updater: asks the update service for a newer release that suits this client, downloads
// it and installs it over the running executable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.hpp"
#include "selfupdater/code.hpp"
#include "util/result.hpp"

namespace trevlin::selfupdater {

/// Largest answer to the update check that is read; a larger one is a bad answer.
constexpr std::size_t MaxCheckAnswerBytes = 1024 * 1024;

/// How the update check and the download reach the service. Verification of the service's
/// certificate and host name is always on; only whom to trust can change.
struct HttpClient {
    /// CA bundle trusted instead of the system's store; empty means the system's store.
    std::string CABundle;
    /// Limit for the whole check, answer body included. The download has none; it fails only
    /// when it stalls.
    std::chrono::milliseconds Timeout{5000};
};

/// One update operation's updater. Holds no state between calls; made afresh for each operation.
/// Blocks its caller during network and file work.
class SelfUpdater {
  public:
    explicit SelfUpdater(platform::Host& host) : host_(&host) {}

    /// Scheme and host of the update service, no trailing "/". The check asks
    /// BaseURL + "/assets/latest"; a release downloads from BaseURL + its Path.
    std::string BaseURL;
    HttpClient httpClient;

    /// Asks the service for the first release in its list that is newer than currentVersion and
    /// built for code's product, OS and architecture. Returns that release with URL set, nothing
    /// when none suits, or an error whose text says why the check failed.
    [[nodiscard]] util::Result<std::optional<Release>> GetUpdate(std::string_view currentVersion,
                                                                 const Code* code);

    /// Downloads release.URL into a new owner-only file "update-<digits>" in the temporary
    /// directory and returns its path. The file is left behind when the download fails.
    [[nodiscard]] util::Result<std::string> Download(const Release& release);

    /// Downloads the release, checks it against its "sha256" digest when the release has one, and
    /// replaces the running executable with it in one rename, so the executable is never partly
    /// written. When that fails the build is left beside the executable as
    /// "<exe>_v<version>.exe" and the error names both files.
    [[nodiscard]] util::Result<void> ApplyRelease(const Release& release);

  private:
    platform::Host* host_;
};

/// Changes a new updater before New returns it.
using Option = std::function<void(SelfUpdater&)>;

/// Returns an updater for host, with the options applied in order.
[[nodiscard]] SelfUpdater New(platform::Host& host, const std::vector<Option>& options = {});

/// Options: the service's base URL, and a CA bundle for it.
[[nodiscard]] Option WithBaseURL(std::string baseURL);
[[nodiscard]] Option WithCABundle(std::string path);

namespace internal {

/// Returns exe without one trailing ".exe", then "_v", version and ".exe".
[[nodiscard]] std::string sideBySideName(std::string_view exe, std::string_view version);

/// Copies source over the existing file target, flushes it and checks that the sizes agree.
[[nodiscard]] util::Result<void> copyFile(platform::Host& host, const std::string& target,
                                          const std::string& source);

/// Returns the SHA-256 digest of the file at path in lower-case hex.
[[nodiscard]] util::Result<std::string> fileSHA256(platform::Host& host, const std::string& path);

}  // namespace internal

}  // namespace trevlin::selfupdater
