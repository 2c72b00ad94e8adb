// The Linux host facts.
#pragma once

#include <cstdint>
#include <optional>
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

/// A file's identity as fstat gives it.
struct DeviceInode {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    bool operator==(const DeviceInode&) const = default;
};

/// Parses the JOURNAL_STREAM value that systemd gives a service whose output goes to the journal:
/// the device and inode numbers of that stream, in decimal, joined by ":". Anything else
/// (signs, spaces, a missing part, a number too large) gives nothing.
[[nodiscard]] std::optional<DeviceInode> ParseJournalStream(std::string_view value);

/// Returns whether standard error is the systemd journal's stream: JOURNAL_STREAM is set and
/// names the device and inode of descriptor 2. A service's children inherit the variable but
/// usually not the stream (a daemon copy's log file, a redirection), and then this is false.
[[nodiscard]] bool StandardErrorIsJournal();

}  // namespace trevlin::platform
