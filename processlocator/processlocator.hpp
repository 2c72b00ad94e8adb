// Process discovery: finds the running Varn Runtime processes and describes each one.
#pragma once

#include <memory>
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

/// One discovery shared by everything one run of the tool does: the first call of Runtimes runs
/// DetectVarnProcesses, and every later call, through this object or any copy of it, returns that
/// same result without looking at the machine again. A default-made object has discovered
/// nothing yet. Copies may be used from one thread at a time only.
class SharedDiscovery {
public:
    /// Returns the result of the one discovery, running it now on the first call (which blocks
    /// as DetectVarnProcesses does). The reference stays valid while any copy of this object
    /// lives.
    [[nodiscard]] const util::Result<std::vector<VarnProcess>>& Runtimes(
        platform::ProcessFacts& processes, platform::Host& host, const platform::FileView& files,
        platform::CommandRunner& runner) const;

private:
    std::shared_ptr<std::optional<util::Result<std::vector<VarnProcess>>>> result =
        std::make_shared<std::optional<util::Result<std::vector<VarnProcess>>>>();
};

}  // namespace trevlin::processlocator
