// A bounded read of a file on this machine that also tells who could have chosen what it says:
// the path is walked one component at a time from "/", no link followed, each directory's owner
// and write bits noted on the way.
#pragma once

#include <cstddef>
#include <string>

#include "platform/fileView.hpp"
#include "platform/linux/treeView.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// Reads at most maxBytes of the regular file at path (a relative one from the working
/// directory) with every directory on its way in Steps (Walked set). Each component is opened
/// O_PATH|O_NOFOLLOW relative to the one before, so the file read is the one the steps lead to.
/// When a component is a symbolic link, the walk stops there (LinkAt names it) and the file is
/// read through linked, which follows links. Fails, naming path, when a component is missing or
/// no directory, or the file is no regular file or unreadable.
[[nodiscard]] util::Result<OwnedText> ReadWalked(const std::string& path, std::size_t maxBytes,
                                                 const TreeView& linked);

}  // namespace trevlin::platform
