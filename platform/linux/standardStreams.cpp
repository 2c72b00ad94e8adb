// Placeholders on closed standard streams.
#include "platform/linux/standardStreams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/fd.hpp"

namespace trevlin::platform {

void HoldClosedStandardStreams() {
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::fcntl(stream, F_GETFD) != -1) {
            continue;
        }
        // The lowest free number is taken, which is this one: the lower ones are open by now.
        // Not close-on-exec: a child started without its own streams sees them closed as well.
        const int fd = RetryOnInterrupt([] { return ::open("/dev/null", O_RDONLY); });
        if (fd != stream && fd >= 0) {
            (void)::close(fd);
        }
    }
}

}  // namespace trevlin::platform
