// The defaults of the process facts that not every implementation knows.
#include "platform/processFacts.hpp"

namespace trevlin::platform {

util::Result<std::string> ProcessFacts::ServiceCgroup(std::int32_t pid) {
    (void)pid;
    return util::Fail("the cgroups of processes are not known here");
}

}  // namespace trevlin::platform
