// Who a process runs as: the user, the group and the supplementary groups, by number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevlin::platform {

/// A user identity by number, as the kernel holds it for a process.
struct UserIdentity {
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    /// The supplementary groups; may be empty.
    std::vector<std::uint32_t> Groups;

    bool operator==(const UserIdentity&) const = default;
};

/// A user as a login session would have it: the identity the password database and the group
/// database give (the user's own group, and the supplementary groups initgroups would set), its
/// name and its home. Name is empty for a uid the password database does not know.
struct UserAccount {
    UserIdentity Identity;
    std::string Name;
    std::string Home;

    bool operator==(const UserAccount&) const = default;
};

}  // namespace trevlin::platform
