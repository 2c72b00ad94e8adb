// Opening files whose path another user can influence: the path is first opened O_PATH, which
// runs no driver and reads nothing, the descriptor is checked with fstat, and only a regular file
// (or a directory, where one is listed) is then opened for reading through that very descriptor.
// A FIFO, a socket or a device planted under the name is therefore never opened.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/fileView.hpp"
#include "platform/linux/fd.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// What an O_PATH descriptor must lead to before it is opened for reading.
enum class OpenedKind {
    RegularFile,
    Directory,
};

/// Opens for reading (close-on-exec, no controlling terminal, non-blocking for a regular file)
/// the object that pathFd, a descriptor opened with O_PATH, leads to, once fstat says it is of
/// kind wanted; facts, when given, get its fstat. The object is reopened through the
/// descriptor, never by name, and the opened one is checked to be the same (device and inode).
/// Fails, naming shown, when it is of another kind ("no regular file", "no directory") or cannot
/// be opened.
[[nodiscard]] util::Result<UniqueFd> ReopenChecked(const UniqueFd& pathFd, OpenedKind wanted,
                                                   const std::string& shown,
                                                   struct stat* facts = nullptr);

/// Opens path (relative ones from dirFd, AT_FDCWD for the working directory) O_PATH, with
/// O_NOFOLLOW when noFollow, then as ReopenChecked. Fails, naming shown, as either does ("opening
/// X failed: ..." when the path leads nowhere).
[[nodiscard]] util::Result<UniqueFd> OpenChecked(int dirFd, const std::string& path, bool noFollow,
                                                 OpenedKind wanted, const std::string& shown,
                                                 struct stat* facts = nullptr);

/// Reads at most maxBytes bytes from fd, a regular file opened by ReopenChecked whose fstat is
/// facts, into an OwnedText with its owner, write bits and modification time (not walked).
/// Fails, naming shown, when a read fails.
[[nodiscard]] util::Result<OwnedText> ReadOpened(const UniqueFd& fd, const struct stat& facts,
                                                 std::size_t maxBytes, const std::string& shown);

}  // namespace trevlin::platform
