// The file system tree of a process in another mount namespace, reached through the kernel's
// link to its root directory. Every path is resolved by the kernel as if that root were "/":
// an absolute symbolic link or a ".." in the container's tree stays in the container's tree
// instead of landing on this machine's files, and links into /proc are refused. Where openat2 is
// refused as unknown, the same is done by walking the path one component at a time.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/processFacts.hpp"
#include "platform/linux/rootWalk.hpp"
#include "platform/linux/treeView.hpp"

namespace trevlin::platform {
namespace {

// The kernel asks for a retry when a rename elsewhere in the tree raced a ".." step; a few
// tries are plenty, and a tree renamed without end only fails the lookup.
constexpr int renameRaceTries = 8;

// Set once openat2 has been refused as unknown (a seccomp filter, such as systemd's for
// RestrictSUIDSGID=, answers ENOSYS): every later lookup walks at once.
std::atomic<bool> walkOnly{false};

// Opens path (absolute or relative, both taken from the root) below root, resolved inside it.
UniqueFd openInRoot(int root, const std::string& path, std::uint64_t flags) {
    if (walkOnly.load(std::memory_order_relaxed)) {
        return WalkInRoot(root, path, static_cast<int>(flags));
    }
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char* name = path.empty() ? "." : path.c_str();
    for (int attempt = 1;; ++attempt) {
        const int fd = static_cast<int>(
            RetryOnInterrupt([&] { return ::syscall(SYS_openat2, root, name, &how, sizeof how); }));
        if (fd < 0 && errno == ENOSYS) {
            walkOnly.store(true, std::memory_order_relaxed);
            return WalkInRoot(root, path, static_cast<int>(flags));
        }
        if (fd >= 0 || errno != EAGAIN || attempt == renameRaceTries) {
            return UniqueFd(fd);
        }
    }
}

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
    // The view owns the root descriptor through its opener.
    auto shared = std::make_shared<UniqueFd>(std::move(rootFd));
    return std::make_unique<TreeView>(
        [shared](const std::string& path, int flags) {
            return openInRoot(shared->Get(), path, static_cast<std::uint64_t>(flags));
        },
        where);
}

}  // namespace trevlin::platform
