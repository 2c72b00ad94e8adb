// The owned file descriptor.
#include "platform/linux/fd.hpp"

#include <unistd.h>

namespace trevlin::platform {

void UniqueFd::Reset(int newFd) noexcept {
    if (fd >= 0) {
        // close is not retried on EINTR: Linux releases the descriptor before reporting it.
        ::close(fd);
    }
    fd = newFd;
}

}  // namespace trevlin::platform
