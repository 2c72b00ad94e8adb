// The update check, download and install of a build that does not update itself (a package
// manager's: -DTREVLIN_SELF_UPDATE=OFF). The commands never call them in such a build; they exist
// so that it links without libcurl and OpenSSL, and each only fails.
#include "selfupdater/updater.hpp"

namespace trevlin::selfupdater {
namespace {

constexpr std::string_view notInThisBuild =
    "this build does not update itself: its updates come from the system's package manager";

}  // namespace

util::Result<std::optional<Release>> SelfUpdater::GetUpdate(std::string_view, const Code*) {
    return util::Fail(std::string(notInThisBuild));
}

util::Result<std::string> SelfUpdater::Download(const Release&) {
    return util::Fail(std::string(notInThisBuild));
}

util::Result<void> SelfUpdater::ApplyRelease(const Release&) {
    return util::Fail(std::string(notInThisBuild));
}

}  // namespace trevlin::selfupdater
