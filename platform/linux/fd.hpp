// Small POSIX helpers shared by the Linux platform code: the one EINTR retry loop, an owned
// file descriptor and an owned directory stream.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace trevlin::platform {

/// Calls op until it fails with anything but EINTR and returns its last result. op follows the
/// system-call convention: -1 and errno on failure.
template <typename Op>
auto RetryOnInterrupt(Op&& op) -> decltype(op()) {
    for (;;) {
        auto result = op();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

/// An owned file descriptor, closed on destruction (a failure to close is ignored: the
/// descriptor is gone either way on Linux). Move-only; -1 means "none".
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int owned) noexcept : fd(owned) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    [[nodiscard]] int Get() const noexcept { return fd; }
    [[nodiscard]] bool Valid() const noexcept { return fd >= 0; }
    /// Gives up ownership: returns the held descriptor (or -1) and holds none.
    [[nodiscard]] int Release() noexcept { return std::exchange(fd, -1); }
    /// Closes the held descriptor, if any, and holds newFd instead.
    void Reset(int newFd = -1) noexcept;

private:
    int fd = -1;
};

/// Closes a directory stream (and the descriptor it was opened on).
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

/// An owned directory stream; null means "none".
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace trevlin::platform
