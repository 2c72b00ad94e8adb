// The Linux files facility: exclusive creation on close-on-exec descriptors, shared with the
// daemonizer, which creates its pid and log files the same way.
#pragma once

#include <string>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"

namespace trevlin::platform {

class LinuxFiles final : public Files {
public:
    [[nodiscard]] util::Result<CreatedFile> CreateNew(const std::string& path,
                                                      unsigned permissions) override;
    [[nodiscard]] util::Result<void> CheckWritableDirectory(const std::string& path) override;
    [[nodiscard]] util::Result<std::uint64_t> FreeBytes(const std::string& path) override;
};

/// Creates path as a new regular file (O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK, then checked with
/// fstat) opened with flags (O_WRONLY, O_APPEND, ...) and close-on-exec, in blocking mode once
/// created. Whatever already exists under the name, a dangling symbolic link included, fails with
/// EEXIST and is left untouched. The permission bits are those given, less the creation mask.
[[nodiscard]] util::Result<UniqueFd> CreateExclusive(const std::string& path, int flags,
                                                     unsigned permissions);

}  // namespace trevlin::platform
