// The scripted process facts.
#include "tests/fakes/processFacts.hpp"

#include <fmt/format.h>

namespace trevlin::fakes {
namespace {

// Looks up one field of one process; a missing process or field is an error naming both.
template <typename T>
util::Result<T> field(std::map<std::string, int>& calls, std::map<std::int32_t, FakeProcess>& all,
                      std::int32_t pid, const char* query, std::optional<T> FakeProcess::*member) {
    ++calls[query];
    const auto it = all.find(pid);
    if (it == all.end()) {
        return util::Fail(fmt::format("{}: process {} has ended", query, pid));
    }
    const auto& value = it->second.*member;
    if (!value) {
        return util::Fail(fmt::format("{}: not readable for process {}", query, pid));
    }
    return *value;
}

// A handle on a fake process's file: each read looks the process up again.
class FakePerfDataFile final : public platform::PerfDataFile {
public:
    FakePerfDataFile(FakeProcessFacts& owner, std::int32_t of)
        : facts(owner), pid(of), path(fmt::format("/fake/{}/hsperfdata/{}", of, of)) {}

    util::Result<std::string_view> Read() override {
        auto bytes = field(facts.Calls, facts.Processes, pid, "ReadPerfData", &FakeProcess::PerfData);
        if (!bytes) {
            return tl::unexpected(bytes.error());
        }
        buffer = std::move(*bytes);
        return std::string_view(buffer);
    }
    const std::string& Path() const override { return path; }

private:
    FakeProcessFacts& facts;
    std::int32_t pid;
    std::string path;
    std::string buffer;
};

}  // namespace

util::Result<std::unique_ptr<platform::PerfDataFile>> FakeProcessFacts::OpenPerfData(
    std::int32_t pid) {
    auto bytes = field(Calls, Processes, pid, "OpenPerfData", &FakeProcess::PerfData);
    if (!bytes) {
        return tl::unexpected(bytes.error());
    }
    return std::make_unique<FakePerfDataFile>(*this, pid);
}

bool FakeProcessFacts::Superuser() {
    ++Calls["Superuser"];
    return IsSuperuser;
}

util::Result<std::vector<std::int32_t>> FakeProcessFacts::ListPids() {
    ++Calls["ListPids"];
    if (ListFails) {
        return util::Fail("ListPids: the process table is not readable");
    }
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : Processes) {
        pids.push_back(pid);
    }
    return pids;
}

util::Result<std::string> FakeProcessFacts::CommandLine(std::int32_t pid) {
    return field(Calls, Processes, pid, "CommandLine", &FakeProcess::Cmd);
}

util::Result<std::string> FakeProcessFacts::ExecutablePath(std::int32_t pid) {
    return field(Calls, Processes, pid, "ExecutablePath", &FakeProcess::Exe);
}

util::Result<platform::MemoryUsage> FakeProcessFacts::Memory(std::int32_t pid) {
    return field(Calls, Processes, pid, "Memory", &FakeProcess::Memory);
}

util::Result<std::int32_t> FakeProcessFacts::ThreadCount(std::int32_t pid) {
    return field(Calls, Processes, pid, "ThreadCount", &FakeProcess::Threads);
}

util::Result<std::string> FakeProcessFacts::Owner(std::int32_t pid) {
    return field(Calls, Processes, pid, "Owner", &FakeProcess::Owner);
}

util::Result<std::uint64_t> FakeProcessFacts::StartTime(std::int32_t pid) {
    return field(Calls, Processes, pid, "StartTime", &FakeProcess::StartTime);
}

util::Result<platform::UserIdentity> FakeProcessFacts::Identity(std::int32_t pid) {
    return field(Calls, Processes, pid, "Identity", &FakeProcess::Identity);
}

util::Result<std::chrono::nanoseconds> FakeProcessFacts::CpuTime(std::int32_t pid) {
    return field(Calls, Processes, pid, "CpuTime", &FakeProcess::Cpu);
}

util::Result<std::vector<platform::Connection>> FakeProcessFacts::Connections(std::int32_t pid) {
    return field(Calls, Processes, pid, "Connections", &FakeProcess::Connections);
}

util::Result<std::uint64_t> FakeProcessFacts::TotalMemoryBytes() {
    ++Calls["TotalMemoryBytes"];
    if (!TotalMemory) {
        return util::Fail("TotalMemoryBytes: not readable");
    }
    return *TotalMemory;
}

std::int64_t FakeProcessFacts::AvailableCpus() {
    ++Calls["AvailableCpus"];
    return Cpus;
}

util::Result<std::string> FakeProcessFacts::CurrentUser() {
    ++Calls["CurrentUser"];
    if (!User) {
        return util::Fail("CurrentUser: no user name");
    }
    return *User;
}

}  // namespace trevlin::fakes
