// Counting a process's open descriptors: the entries of its descriptor directory.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/fd.hpp"
#include "platform/linux/processFacts.hpp"

namespace trevlin::platform {

// Counts by listing rather than probing numbers, so the result is a snapshot; a directory holding
// ".", "..", "0", "1" and "2" gives 3.
util::Result<std::int64_t> LinuxProcessFacts::DescriptorCount(std::int32_t pid) {
    const std::string where = fmt::format("{}/{}/fd", root, pid);
    // Zero and negative pids name no single process, so they get the same error as a missing
    // directory, without an open.
    if (pid <= 0) {
        return tl::unexpected(util::SystemError("opening", where, ENOENT));
    }
    const int fd =
        RetryOnInterrupt([&] { return ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return tl::unexpected(util::SystemError("opening", where, errno));
    }
    OwnedDir dir(::fdopendir(fd));
    if (!dir) {
        // A failed fdopendir leaves fd with the caller; errno is saved first because close may
        // overwrite it.
        const int err = errno;
        ::close(fd);
        return tl::unexpected(util::SystemError("opening", where, err));
    }
    std::int64_t count = 0;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart, so a partial count is never returned.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            ++count;
        }
    }
    if (errno != 0) {
        return tl::unexpected(util::SystemError("reading", where, errno));
    }
    return count;
}

}  // namespace trevlin::platform
