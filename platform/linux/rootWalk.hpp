// Resolving a path inside a root directory without the kernel's help: one component at a time,
// every step opened without following links, each symbolic link read and resolved again from the
// root (absolute) or from where it lies (relative), and ".." never above the root. For kernels and
// sandboxes where openat2's RESOLVE_IN_ROOT is refused (a seccomp filter that answers ENOSYS).
#pragma once

#include <string>

#include "platform/linux/fd.hpp"

namespace trevlin::platform {

/// Opens path (absolute or relative, both taken from root) with the open(2) flags given below
/// root, a directory descriptor (O_PATH is enough), as openat2 does with RESOLVE_IN_ROOT and
/// RESOLVE_NO_MAGICLINKS: no step leaves the tree, a link into /proc is only a text resolved in
/// the tree, and a final link is followed unless flags hold O_NOFOLLOW. Returns an invalid
/// descriptor with errno set on failure: ELOOP after 40 links, ENOTDIR, ENOENT, and the errors of
/// the steps. A component swapped for a link between the checks and the open fails the open
/// (ELOOP) rather than leading anywhere.
[[nodiscard]] UniqueFd WalkInRoot(int root, const std::string& path, int flags);

}  // namespace trevlin::platform
