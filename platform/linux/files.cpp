// Report files on Linux: created exclusively, never opened through an existing name.
#include "platform/linux/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

class LinuxWritableFile final : public WritableFile {
public:
    LinuxWritableFile(UniqueFd opened, std::string openedPath)
        : fd(std::move(opened)), path(std::move(openedPath)) {}

    util::Result<void> Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t written =
                RetryOnInterrupt([&] { return ::write(fd.Get(), bytes.data(), bytes.size()); });
            if (written < 0) {
                return tl::unexpected(util::SystemError("writing", path, errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    void Close() override { fd.Reset(); }

private:
    UniqueFd fd;
    std::string path;
};

}  // namespace

util::Result<UniqueFd> CreateExclusive(const std::string& path, int flags, unsigned permissions) {
    // O_EXCL makes the kernel refuse any existing name without following it; O_NOFOLLOW and
    // O_NONBLOCK keep that true on a file system that would not honour O_EXCL, so a planted link
    // is never followed and a planted FIFO never blocks the open.
    UniqueFd fd(RetryOnInterrupt([&] {
        return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      static_cast<mode_t>(permissions));
    }));
    if (!fd.Valid()) {
        return tl::unexpected(util::SystemError("creating", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return tl::unexpected(util::SystemError("checking", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return util::Fail(fmt::format("creating {} failed: not a regular file", path), EEXIST);
    }
    // The descriptor may become a daemon's standard output, which its writers expect to block.
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return tl::unexpected(util::SystemError("setting up", path, errno));
    }
    return fd;
}

util::Result<CreatedFile> LinuxFiles::CreateNew(const std::string& path, unsigned permissions) {
    for (int number = 0; number <= MaxNumberedNames; ++number) {
        std::string candidate = NumberedPath(path, number);
        auto created = CreateExclusive(candidate, O_WRONLY, permissions);
        if (created) {
            auto file = std::make_unique<LinuxWritableFile>(std::move(*created), candidate);
            return CreatedFile{std::move(file), std::move(candidate)};
        }
        if (created.error().Errno != EEXIST) {
            return tl::unexpected(created.error());
        }
    }
    return util::Fail(fmt::format("creating {} failed: it and the next {} numbered names are taken",
                                  path, MaxNumberedNames),
                      EEXIST);
}

util::Result<void> LinuxFiles::CheckWritableDirectory(const std::string& path) {
    const std::string what = fmt::format("the work directory {}", util::Quote(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return tl::unexpected(util::SystemError("checking", what, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return util::Fail(fmt::format("checking {} failed: not a directory", what), ENOTDIR);
    }
    // The effective ids decide, as they do when the report is created; a read-only file system
    // answers EROFS even to root.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::unexpected(util::SystemError("checking", what, errno));
    }
    return {};
}

util::Result<std::uint64_t> LinuxFiles::FreeBytes(const std::string& path) {
    struct statvfs st {};
    if (RetryOnInterrupt([&] { return ::statvfs(path.c_str(), &st); }) != 0) {
        return tl::unexpected(
            util::SystemError("measuring the free space of", util::Quote(path), errno));
    }
    // Root may also use the blocks a file system keeps back from other users.
    const std::uint64_t blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
    return blocks * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace trevlin::platform
