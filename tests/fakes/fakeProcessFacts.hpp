// Process facts that tests script by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/processFacts.hpp"

namespace trevlin::test {

/// Answers every query with the value last put into its public member, for any pid, and counts
/// the queries. Members start with an ordinary answer; set one to util::Fail(...) to script a
/// failure.
class FakeProcessFacts final : public platform::ProcessFacts {
public:
    util::Result<std::vector<std::int32_t>> Pids = std::vector<std::int32_t>{};
    util::Result<std::string> Command = std::string();
    util::Result<std::string> Executable = std::string();
    util::Result<platform::MemoryUsage> MemoryAnswer = platform::MemoryUsage{};
    util::Result<std::int32_t> Threads = 1;
    util::Result<std::string> ProcessOwner = std::string("varn");
    util::Result<std::chrono::nanoseconds> Cpu = std::chrono::nanoseconds{0};
    util::Result<std::vector<platform::Connection>> Sockets = std::vector<platform::Connection>{};
    util::Result<std::uint64_t> TotalMemory = std::uint64_t{0};
    std::int64_t Cpus = 1;
    util::Result<std::string> User = std::string("varn");

    int CpuQueries = 0;
    int ConnectionQueries = 0;

    util::Result<std::vector<std::int32_t>> ListPids() override { return Pids; }
    util::Result<std::string> CommandLine(std::int32_t) override { return Command; }
    util::Result<std::string> ExecutablePath(std::int32_t) override { return Executable; }
    util::Result<platform::MemoryUsage> Memory(std::int32_t) override { return MemoryAnswer; }
    util::Result<std::int32_t> ThreadCount(std::int32_t) override { return Threads; }
    util::Result<std::string> Owner(std::int32_t) override { return ProcessOwner; }
    util::Result<std::chrono::nanoseconds> CpuTime(std::int32_t) override {
        ++CpuQueries;
        return Cpu;
    }
    util::Result<std::vector<platform::Connection>> Connections(std::int32_t) override {
        ++ConnectionQueries;
        return Sockets;
    }
    util::Result<std::uint64_t> TotalMemoryBytes() override { return TotalMemory; }
    std::int64_t AvailableCpus() override { return Cpus; }
    util::Result<std::string> CurrentUser() override { return User; }
};

}  // namespace trevlin::test
