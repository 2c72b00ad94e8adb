// Who a process runs as: the user, the group and the supplementary groups, by number.
#pragma once

#include <cstdint>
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

}  // namespace trevlin::platform
