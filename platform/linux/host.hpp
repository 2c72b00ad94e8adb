// The Linux host facts and install file operations.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace trevlin::platform {

/// Reads uname, /etc/os-release, sysinfo and /proc/self/exe; files through plain descriptors
/// opened close-on-exec.
class LinuxHost final : public Host {
public:
    util::Result<std::string> HostName() override;
    util::Result<OSFacts> OperatingSystem() override;
    std::int64_t ProcessorCount() override;
    util::Result<std::uint64_t> TotalMemoryBytes() override;
    util::Result<std::string> ExecutablePath() override;
    std::string TempDir() override;
    util::Result<std::unique_ptr<OutputFile>> CreateUnique(std::string_view dir,
                                                           std::string_view prefix) override;
    util::Result<std::unique_ptr<OutputFile>> OpenForWriting(std::string_view path) override;
    util::Result<std::unique_ptr<InputFile>> OpenForReading(std::string_view path) override;
    util::Result<std::uint64_t> FileSize(std::string_view path) override;
    util::Result<void> Rename(std::string_view from, std::string_view to) override;
    util::Result<void> SetMode(std::string_view path, unsigned mode) override;
    util::Result<void> Remove(std::string_view path) override;
};

/// Returns the value of the ID line of an os-release file (quotes removed), or "" when there is
/// none.
[[nodiscard]] std::string ParseOSReleaseID(std::string_view content);

}  // namespace trevlin::platform
