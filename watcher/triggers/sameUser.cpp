/*
 * Compares the user running this tool with a given owner by exact name. Both a failed lookup and a
 * mismatch are logged and answer false, so a caller needs no message of its own.
 */
#include "watcher/triggers/sameUser.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::watcher::triggers {

bool runsAsOwner(platform::ProcessFacts& facts, const std::string& owner, std::string_view kind) {
    const auto user = facts.CurrentUser();
    if (!user) {
        util::log::Error("Can't identify running user, {}", user.error());
        return false;
    }
    if (*user != owner) {
        util::log::Error(
            "{} trigger requires the same user of varn process to work. Try running trevlin "
            "with user `{}`",
            kind, util::EscapeControls(owner));
        return false;
    }
    return true;
}

}  // namespace trevlin::watcher::triggers
