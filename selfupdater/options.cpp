// Making an updater and its options; kept apart from the network code, which a build without
// self-update leaves out.
#include "selfupdater/updater.hpp"

namespace trevlin::selfupdater {

SelfUpdater New(platform::Host& host, platform::Files& files, const std::vector<Option>& options) {
    SelfUpdater updater(host, files);
    for (const auto& option : options) {
        option(updater);
    }
    return updater;
}

Option WithBaseURL(std::string baseURL) {
    return [url = std::move(baseURL)](SelfUpdater& u) { u.BaseURL = url; };
}

Option WithCABundle(std::string path) {
    return [path = std::move(path)](SelfUpdater& u) { u.httpClient.CABundle = path; };
}

Option WithDownloadLimits(std::uint64_t maxBytes, std::chrono::seconds timeLimit) {
    return [maxBytes, timeLimit](SelfUpdater& u) {
        u.httpClient.MaxDownloadBytes = maxBytes;
        u.httpClient.DownloadTimeLimit = timeLimit;
    };
}

}  // namespace trevlin::selfupdater
