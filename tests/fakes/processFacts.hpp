// A ProcessFacts whose processes are plain data that a test fills in and changes between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"

namespace trevlin::fakes {

/// One made-up process. An empty optional makes the matching query fail, as an unreadable file
/// or a missing right would.
struct FakeProcess {
    std::optional<std::string> Cmd = std::nullopt;
    std::optional<std::string> Exe = std::nullopt;
    std::optional<platform::MemoryUsage> Memory = std::nullopt;
    std::optional<std::int32_t> Threads = std::nullopt;
    std::optional<std::string> Owner = std::nullopt;
    std::optional<platform::UserIdentity> Identity = std::nullopt;
    std::optional<std::chrono::nanoseconds> Cpu = std::nullopt;
    std::optional<std::vector<platform::ThreadTime>> ThreadTimes = std::nullopt;
    std::optional<platform::CpuThrottling> Throttling = std::nullopt;
    std::optional<std::vector<platform::Connection>> Connections = std::nullopt;
    std::optional<std::int64_t> Descriptors = std::nullopt;
    std::optional<platform::LimitedMemory> Limited = std::nullopt;
    /// Set, unlike the others, so that a process a test adds counts as running.
    std::optional<std::uint64_t> StartTime = 1;
    /// When it started, in nanoseconds since the epoch; unset: not known.
    std::optional<std::int64_t> StartedNanos = std::nullopt;
    /// The bytes of its performance-data file; empty when it publishes none. Read afresh by every
    /// Read of an open handle, so a test may change them between checks.
    std::optional<std::string> PerfData = std::nullopt;
    /// Its namespace pid and where its namespaces stand.
    std::optional<platform::NamespaceFacts> Namespaces = std::nullopt;
    /// The regular files of its own tree, by its own absolute paths, with their contents; a
    /// file's directories exist with it. Set: OpenRootView gives a view of them.
    std::optional<std::map<std::string, std::string>> RootFiles = std::nullopt;
    /// Set: OpenOwnProgram refuses its program word with this reason (another file, not found).
    std::optional<std::string> NotOwnProgram = std::nullopt;
};

/// ListPids gives the keys of Processes in ascending order; a pid that is not a key is a process
/// that has ended, and every query about it fails.
class FakeProcessFacts final : public platform::ProcessFacts {
public:
    std::map<std::int32_t, FakeProcess> Processes;
    bool ListFails = false;
    std::optional<std::string> User = std::string("tester");
    bool IsSuperuser = false;
    /// The file each program word leads to for OpenOwnProgram; a word not in the table is a file
    /// of its own.
    std::map<std::string, platform::ProgramFile> ProgramFiles;
    /// How often each query ran, by its name ("CommandLine", "CpuTime", ...).
    std::map<std::string, int> Calls;

    util::Result<std::vector<std::int32_t>> ListPids() override;
    util::Result<std::string> CommandLine(std::int32_t pid) override;
    util::Result<std::string> ExecutablePath(std::int32_t pid) override;
    util::Result<platform::MemoryUsage> Memory(std::int32_t pid) override;
    util::Result<std::int32_t> ThreadCount(std::int32_t pid) override;
    util::Result<std::string> Owner(std::int32_t pid) override;
    util::Result<std::uint64_t> StartTime(std::int32_t pid) override;
    util::Result<std::int64_t> StartedNanos(std::int32_t pid) override;
    util::Result<platform::UserIdentity> Identity(std::int32_t pid) override;
    util::Result<std::chrono::nanoseconds> CpuTime(std::int32_t pid) override;
    util::Result<std::vector<platform::ThreadTime>> ThreadTimes(std::int32_t pid) override;
    util::Result<platform::CpuThrottling> CpuThrottle(std::int32_t pid) override;
    util::Result<std::vector<platform::Connection>> Connections(std::int32_t pid) override;
    util::Result<std::int64_t> DescriptorCount(std::int32_t pid) override;
    util::Result<platform::LimitedMemory> MemoryAgainstLimit(std::int32_t pid) override;
    /// Counts "OpenPerfData"; each Read of the handle counts "ReadPerfData".
    util::Result<std::unique_ptr<platform::PerfDataFile>> OpenPerfData(std::int32_t pid) override;
    util::Result<platform::NamespaceFacts> Namespaces(std::int32_t pid) override;
    /// Counts "OpenRootView"; the view holds a copy of RootFiles as they were then.
    util::Result<std::unique_ptr<platform::FileView>> OpenRootView(std::int32_t pid) override;
    /// Counts "OpenOwnProgram"; the opened program has no real handle (-1).
    util::Result<std::shared_ptr<const platform::OpenedProgram>> OpenOwnProgram(
        std::int32_t pid, const std::string& word) override;
    util::Result<std::string> CurrentUser() override;
    bool Superuser() override;
};

}  // namespace trevlin::fakes
