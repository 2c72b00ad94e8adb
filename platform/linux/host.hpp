// The Linux host facts.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace trevlin::platform {

/// Reads uname, /etc/os-release, sysinfo, the affinity mask (sysconf's count of online processors
/// when it cannot be read) and /proc/self/exe.
class LinuxHost final : public Host {
public:
    util::Result<std::string> HostName() override;
    util::Result<OSFacts> OperatingSystem() override;
    std::int64_t ProcessorCount() override;
    util::Result<std::uint64_t> TotalMemoryBytes() override;
    util::Result<std::string> ExecutablePath() override;
    std::string TempDir() override;
};

/// Returns the value of the ID line of an os-release file (quotes removed), or "" when there is
/// none.
[[nodiscard]] std::string ParseOSReleaseID(std::string_view content);

}  // namespace trevlin::platform
