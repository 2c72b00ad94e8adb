// The sockets a process owns. Not read yet: every query reports that they are not available.
#include "platform/linux/processFacts.hpp"

namespace trevlin::platform {

util::Result<std::vector<Connection>> LinuxProcessFacts::Connections(std::int32_t) {
    return util::Fail("connections are not available");
}

}  // namespace trevlin::platform
