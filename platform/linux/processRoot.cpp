// The file system tree of a process in another mount namespace, reached through the kernel's
// link to its root directory. Every path is resolved by the kernel as if that root were "/":
// an absolute symbolic link or a ".." in the container's tree stays in the container's tree
// instead of landing on this machine's files, and links into /proc are refused.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/processFacts.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// The kernel asks for a retry when a rename elsewhere in the tree raced a ".." step; a few
// tries are plenty, and a tree renamed without end only fails the lookup.
constexpr int renameRaceTries = 8;

// Opens path (absolute or relative, both taken from the root) below root, resolved inside it.
UniqueFd openInRoot(int root, const std::string& path, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char* name = path.empty() ? "." : path.c_str();
    for (int attempt = 1;; ++attempt) {
        const int fd = static_cast<int>(
            RetryOnInterrupt([&] { return ::syscall(SYS_openat2, root, name, &how, sizeof how); }));
        if (fd >= 0 || errno != EAGAIN || attempt == renameRaceTries) {
            return UniqueFd(fd);
        }
    }
}

// Missing, or below something that is no directory: both mean "not there".
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

class LinuxRootView final : public FileView {
public:
    LinuxRootView(UniqueFd rootFd, std::string where)
        : root(std::move(rootFd)), label(std::move(where)) {}

    std::vector<std::string> MatchNames(const std::string& dir,
                                        std::string_view pattern) const override {
        std::vector<std::string> names;
        UniqueFd fd = openInRoot(root.Get(), dir, O_RDONLY | O_DIRECTORY);
        if (!fd.Valid()) {
            return names;
        }
        OwnedDir listing(::fdopendir(fd.Get()));
        if (!listing) {
            return names;
        }
        static_cast<void>(fd.Release());  // the DIR owns it now
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != ".." && util::WildcardMatch(name, pattern)) {
                names.emplace_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool MayExist(const std::string& path) const override {
        const UniqueFd fd = openInRoot(root.Get(), path, O_PATH);
        return fd.Valid() || !absent(errno);
    }

    bool MayExistUnlinked(const std::string& path) const override {
        const UniqueFd fd = openInRoot(root.Get(), path, O_PATH | O_NOFOLLOW);
        if (!fd.Valid()) {
            return !absent(errno);
        }
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            return true;
        }
        return !S_ISLNK(st.st_mode);
    }

    util::Result<std::string> ReadFile(const std::string& path,
                                       std::size_t maxBytes) const override {
        const std::string shown = label + path;
        // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
        const UniqueFd fd = openInRoot(root.Get(), path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (!fd.Valid()) {
            return tl::unexpected(util::SystemError("reading", shown, errno));
        }
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            return tl::unexpected(util::SystemError("reading", shown, errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return util::Fail(fmt::format("reading {} failed: no regular file", shown));
        }
        std::string text;
        char buf[4096];
        while (text.size() < maxBytes) {
            const std::size_t want = std::min(sizeof buf, maxBytes - text.size());
            const auto n = RetryOnInterrupt([&] { return ::read(fd.Get(), buf, want); });
            if (n < 0) {
                return tl::unexpected(util::SystemError("reading", shown, errno));
            }
            if (n == 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    UniqueFd root;
    std::string label;  ///< "<proc>/<pid>/root", put before paths in messages
};

}  // namespace

util::Result<std::unique_ptr<FileView>> LinuxProcessFacts::OpenRootView(std::int32_t pid) {
    const std::string where = fmt::format("{}/{}/root", root, pid);
    if (pid <= 0) {
        return tl::unexpected(util::SystemError("opening", where, ENOENT));
    }
    // The root link is the kernel's own way into the process's tree; it has to be followed. The
    // descriptor keeps that tree, whatever later happens to the pid.
    UniqueFd rootFd(
        RetryOnInterrupt([&] { return ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!rootFd.Valid()) {
        return tl::unexpected(util::SystemError("opening", where, errno));
    }
    // Without resolution inside a root no lookup could be kept in the tree; better no view.
    if (!openInRoot(rootFd.Get(), ".", O_PATH).Valid()) {
        return tl::unexpected(util::SystemError("looking into", where, errno));
    }
    return std::make_unique<LinuxRootView>(std::move(rootFd), where);
}

}  // namespace trevlin::platform
