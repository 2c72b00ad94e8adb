// Process discovery: finds the running Varn Runtime processes and describes each one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/commandRunner.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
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
/// program word and owner among the runtimes. Those runs go side by side, at most 8 at a time, on
/// worker threads that call runner.Run, so runner must allow calls from several threads at once;
/// processes, host and files are used from the caller's thread only. The machine's facts in each
/// record (processors, memory) are host's; the installations of runtimes beside this tool are
/// looked at in files, this machine's own tree (platform::Files), those of runtimes in a
/// container through the view processes opens into it. Logs one debug line per runtime home it
/// inspects, on the caller's thread, in process order.
[[nodiscard]] util::Result<std::vector<VarnProcess>> DetectVarnProcesses(
    platform::ProcessFacts& processes, platform::Host& host, const platform::FileView& files,
    platform::CommandRunner& runner);

/// Returns the record of the runtime pid as DetectVarnProcesses would describe it, describing no
/// other process and running at most its one version query, on the caller's thread; absent when
/// pid is no runtime now. When stop is given, a stop request that arrives during the query ends
/// it at once (the record then has no Java version) and is left for its owner to take.
[[nodiscard]] std::optional<VarnProcess> DescribeVarnProcess(
    platform::ProcessFacts& processes, platform::Host& host, const platform::FileView& files,
    platform::CommandRunner& runner, std::int32_t pid, platform::StopRequests* stop = nullptr);

}  // namespace trevlin::processlocator
