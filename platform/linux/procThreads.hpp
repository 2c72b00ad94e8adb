// The threads of a process and the processor time each has used, read from its task directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// Reads "<procRoot>/<pid>/task": for each thread its stat line (name, and user plus system time
/// in clock ticks of ticksPerSecond) and, where the kernel has it, its schedstat (the time in
/// nanoseconds, which then replaces the ticks). All files are opened below one handle of the task
/// directory, so every thread read belongs to one process. A thread that ends while it is read is
/// left out without a word. Fails when the process's task directory cannot be opened or listed.
[[nodiscard]] util::Result<std::vector<ThreadTime>> ReadThreadTimes(const std::string& procRoot,
                                                                    std::int32_t pid,
                                                                    std::uint64_t ticksPerSecond);

}  // namespace trevlin::platform
