// Process discovery: finds the running Varn Runtime processes and describes each one.
#pragma once

#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/processFacts.hpp"
#include "processlocator/varnProcess.hpp"
#include "util/result.hpp"

namespace trevlin::processlocator {

/// Returns one record per running runtime process, in the order processes lists them. A process
/// counts as a runtime when its command line contains "java" and "-Dvarn.home". Discovery never
/// fails as a whole: a value it cannot determine stays empty (or 0) and the process stays in the
/// list; a process whose command line cannot be read is left out; an unreadable process table
/// gives an empty list. The error is therefore always absent. Blocks while it reads the process
/// table and the installations, and while it runs "<java> -version" once for each distinct
/// program that starts a runtime. Logs one debug line per runtime home it inspects.
[[nodiscard]] util::Result<std::vector<VarnProcess>> DetectVarnProcesses(
    platform::ProcessFacts& processes, platform::CommandRunner& runner);

}  // namespace trevlin::processlocator
