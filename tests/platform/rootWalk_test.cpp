// The component walk inside a root, against the kernel's own resolution inside a root (openat2
// with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS) on a tree of links that try to leave it.
#include "platform/linux/rootWalk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/tempDir.hpp"

namespace trevlin::platform {
namespace {

namespace fs = std::filesystem;

/// What an open came to: the file's device and inode, or the error.
struct Opened {
    // The fields that do not apply keep these defaults: dev and ino stay 0 after a failed open,
    // error stays 0 after a good one. The defaulted comparison can therefore take in all four.
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int error = 0;

    bool operator==(const Opened&) const = default;
};

// Closes fd, so a caller that still needs its descriptor has to pass a duplicate. error counts
// only when fd is negative, which lets a caller hand over errno without looking at the result
// first.
Opened outcome(int fd, int error) {
    Opened out;
    if (fd < 0) {
        out.error = error;
        return out;
    }
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    out.ok = true;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return out;
}

std::ostream& operator<<(std::ostream& os, const Opened& o) {
    return o.ok ? os << "inode " << o.ino : os << std::strerror(o.error);
}

TEST(WalkInRoot, ResolvesAsTheKernelDoesInsideARoot) {
    test::TempDir dir;
    const fs::path outside = dir.Path();
    const fs::path root = outside / "root";
    dir.WriteFile("secret", "outside the root");
    dir.WriteFile("root/etc/file", "inside");
    // A second secret at the root's top: "../../secret" and dir/escape must end here, since ".."
    // at the root stays at the root, and not at the file one level up.
    dir.WriteFile("root/secret", "the root's own");
    dir.WriteFile("root/plain", "x");
    fs::create_directories(root / "dir/sub");
    fs::create_symlink("/etc/file", root / "abs");
    fs::create_symlink("../../../../etc/file", root / "up");
    fs::create_symlink("../secret", root / "dir/escape");
    fs::create_symlink("dir", root / "dirlink");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("/proc/self/root/secret", root / "proc-root");
    fs::create_symlink("chain2", root / "chain1");
    // chain1 leads here; the absolute target starts again at the root, dirlink becomes dir, ".."
    // goes back to the root, and etc/file is found.
    fs::create_symlink("/dirlink/../etc/file", root / "chain2");
    // Taken inside the root, this absolute target names directories that do not exist there, so
    // the open has to fail although the file exists outside.
    fs::create_symlink(outside / "secret", root / "host-path");

    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    const struct {
        const char* path;
        int flags;
    } cases[] = {
        {"etc/file", O_RDONLY},
        {"/etc/file", O_RDONLY},
        {"abs", O_RDONLY},
        {"up", O_RDONLY},
        {"../../secret", O_RDONLY},
        {"dir/escape", O_RDONLY},
        {"dirlink/sub", O_PATH | O_DIRECTORY},
        {"dirlink/../etc/file", O_RDONLY},
        {"chain1", O_RDONLY},
        {"host-path", O_RDONLY},
        {"proc-root", O_RDONLY},
        {"loop", O_RDONLY},
        {"plain/x", O_RDONLY},
        {"missing/x", O_RDONLY},
        {"", O_PATH | O_DIRECTORY},
        {"/..", O_PATH | O_DIRECTORY},
        {"abs", O_PATH | O_NOFOLLOW},
        {"dir//sub/./", O_PATH | O_DIRECTORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Zeroed because openat2 rejects a nonzero mode when no file is created.
        open_how how{};
        how.flags = static_cast<std::uint64_t>(c.flags | O_CLOEXEC);
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        // openat2 answers ENOENT to an empty path, while the walk is expected to take it as the
        // root itself.
        const std::string name = *c.path == '\0' ? "." : c.path;
        const int kernelFd =
            static_cast<int>(::syscall(SYS_openat2, rootFd, name.c_str(), &how, sizeof how));
        const Opened kernel = outcome(kernelFd, errno);
        UniqueFd walked = WalkInRoot(rootFd, c.path, c.flags);
        // Kept before dup can overwrite errno.
        const int walkError = errno;
        const Opened walk = outcome(walked.Valid() ? ::dup(walked.Get()) : -1, walkError);
        // Failures must agree in their error number too, such as ELOOP for loop and ENOTDIR for
        // plain/x.
        EXPECT_EQ(walk, kernel);
    }
    // Nothing outside the root was reached by any of them.
    struct stat secret {};
    ASSERT_EQ(::stat((outside / "secret").c_str(), &secret), 0);
    for (const char* path : {"../../secret", "dir/escape", "host-path", "proc-root"}) {
        UniqueFd walked = WalkInRoot(rootFd, path, O_RDONLY);
        // A walk that opened nothing has not reached the secret either, so only valid descriptors
        // are compared.
        if (walked.Valid()) {
            struct stat st {};
            ASSERT_EQ(::fstat(walked.Get(), &st), 0);
            EXPECT_FALSE(st.st_ino == secret.st_ino && st.st_dev == secret.st_dev) << path;
        }
    }
    ::close(rootFd);
}

}  // namespace
}  // namespace trevlin::platform
