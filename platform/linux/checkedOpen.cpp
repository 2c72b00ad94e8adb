// O_PATH first, fstat, then the reopen through /proc/self/fd.
#include "platform/linux/checkedOpen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trevlin::platform {

util::Result<UniqueFd> ReopenChecked(const UniqueFd& pathFd, OpenedKind wanted,
                                     const std::string& shown, struct stat* facts) {
    struct stat st {};
    if (::fstat(pathFd.Get(), &st) != 0) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    const bool directory = wanted == OpenedKind::Directory;
    // A symbolic link opened as such is neither kind and is refused here too. The two error
    // numbers let a caller tell a wrong kind from a failed system call's own error in most cases.
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return util::Fail(fmt::format("reading {} failed: {}", shown,
                                      directory ? "no directory" : "no regular file"),
                          directory ? ENOTDIR : EINVAL);
    }
    // The magic link of the descriptor reopens the very inode checked above, whatever the name
    // leads to by now; O_NONBLOCK stays as a second guard should the kernel ever hand out
    // another object.
    const std::string self = fmt::format("/proc/self/fd/{}", pathFd.Get());
    // O_NOFOLLOW must not be added: the entry under /proc/self/fd is itself a link, and the open
    // would fail with ELOOP.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0);
    UniqueFd opened(RetryOnInterrupt([&] { return ::open(self.c_str(), flags); }));
    if (!opened.Valid()) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    struct stat now {};
    if (::fstat(opened.Get(), &now) != 0) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    // Inode numbers repeat across file systems, so only device and inode together identify the
    // object.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        return util::Fail(fmt::format("reading {} failed: it changed while it was opened", shown),
                          ESTALE);
    }
    // Written only after the last check, so a failed call leaves the caller's struct untouched.
    if (facts != nullptr) {
        *facts = now;
    }
    return opened;
}

util::Result<UniqueFd> OpenChecked(int dirFd, const std::string& path, bool noFollow,
                                   OpenedKind wanted, const std::string& shown,
                                   struct stat* facts) {
    // Together with O_PATH, O_NOFOLLOW does not fail on a link but yields a descriptor of the link
    // itself, which ReopenChecked then refuses. It concerns the last step of the path only; links
    // in earlier steps are followed.
    const int flags = O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    const UniqueFd pathFd(RetryOnInterrupt([&] { return ::openat(dirFd, path.c_str(), flags); }));
    if (!pathFd.Valid()) {
        return tl::unexpected(util::SystemError("opening", shown, errno));
    }
    return ReopenChecked(pathFd, wanted, shown, facts);
}

util::Result<OwnedText> ReadOpened(const UniqueFd& fd, const struct stat& facts,
                                   std::size_t maxBytes, const std::string& shown) {
    OwnedText read;
    char buf[4096];
    while (read.Text.size() < maxBytes) {
        // The last read is cut to what is left: with maxBytes 5000 the requests are at most 4096
        // and then 904 bytes. A longer file is cut at the bound without an error.
        const std::size_t want = std::min(sizeof buf, maxBytes - read.Text.size());
        const auto n = RetryOnInterrupt([&] { return ::read(fd.Get(), buf, want); });
        if (n < 0) {
            return tl::unexpected(util::SystemError("reading", shown, errno));
        }
        if (n == 0) {
            break;
        }
        read.Text.append(buf, static_cast<std::size_t>(n));
    }
    // The owner, mode and time come from the facts passed in, so they describe the file as it was
    // at that fstat, not after the reads.
    read.Owner = facts.st_uid;
    read.WorldWritable = (facts.st_mode & S_IWOTH) != 0;
    read.GroupWritable = (facts.st_mode & S_IWGRP) != 0;
    // The group's read bit counts as well: mode 0640 gives true, 0600 false.
    read.OthersMayRead = (facts.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // Widened before the multiplication, so the product is computed in 64 bits; 2 s and 5 ns give
    // 2000000005.
    read.ModifiedNanos = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 +
                         static_cast<std::int64_t>(facts.st_mtim.tv_nsec);
    return read;
}

}  // namespace trevlin::platform
