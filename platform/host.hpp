// Facts about the machine and the running executable: what the update check reports about this
// client, and where the installer finds the executable and room for a download. The Linux
// implementation lives in platform/linux, tests may use a fake.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace trevlin::platform {

/// The four operating-system facts the update check reports, in the order it joins them.
struct OSFacts {
    std::string Name;           ///< operating-system name: "linux"
    std::string Platform;       ///< distribution id ("debian", "ubuntu", ...), "unknown" if none
    std::string KernelName;     ///< kernel name as uname reports it: "Linux"
    std::string KernelVersion;  ///< kernel release as uname reports it: "6.1.0-18-amd64"
};

/// Machine facts, each read afresh at every call. Every call blocks briefly on small kernel
/// files; errors name the operation, the object and the system's reason.
class Host {
public:
    virtual ~Host() = default;

    [[nodiscard]] virtual util::Result<std::string> HostName() = 0;
    [[nodiscard]] virtual util::Result<OSFacts> OperatingSystem() = 0;
    /// Returns the number of logical processors this process may run on (at least 1).
    [[nodiscard]] virtual std::int64_t ProcessorCount() = 0;
    /// Returns the machine's physical memory in bytes.
    [[nodiscard]] virtual util::Result<std::uint64_t> TotalMemoryBytes() = 0;
    /// Returns the full path of the running executable.
    [[nodiscard]] virtual util::Result<std::string> ExecutablePath() = 0;
    /// Returns the directory for temporary files: $TMPDIR when set, else /tmp.
    [[nodiscard]] virtual std::string TempDir() = 0;
};

}  // namespace trevlin::platform
