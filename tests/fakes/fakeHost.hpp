// A Host for unit tests: the real Linux host, with the machine facts, the executable path and the
// temporary directory replaced where a test sets them.
#pragma once

#include <optional>

#include "platform/linux/host.hpp"

namespace trevlin::fakes {

class FakeHost final : public platform::Host {
public:
    /// Set to replace the real answer; an Error makes the call fail.
    std::optional<util::Result<std::string>> HostNameAnswer;
    std::optional<util::Result<platform::OSFacts>> OSAnswer;
    std::optional<std::int64_t> ProcessorsAnswer;
    std::optional<util::Result<std::uint64_t>> MemoryAnswer;
    std::optional<util::Result<std::string>> ExecutableAnswer;
    std::optional<std::string> TempDirAnswer;
    int HostNameCalls = 0;

    util::Result<std::string> HostName() override {
        ++HostNameCalls;
        return HostNameAnswer ? *HostNameAnswer : real_.HostName();
    }
    util::Result<platform::OSFacts> OperatingSystem() override {
        return OSAnswer ? *OSAnswer : real_.OperatingSystem();
    }
    std::int64_t ProcessorCount() override {
        return ProcessorsAnswer ? *ProcessorsAnswer : real_.ProcessorCount();
    }
    util::Result<std::uint64_t> TotalMemoryBytes() override {
        return MemoryAnswer ? *MemoryAnswer : real_.TotalMemoryBytes();
    }
    util::Result<std::string> ExecutablePath() override {
        return ExecutableAnswer ? *ExecutableAnswer : real_.ExecutablePath();
    }
    std::string TempDir() override { return TempDirAnswer ? *TempDirAnswer : real_.TempDir(); }

private:
    platform::LinuxHost real_;
};

}  // namespace trevlin::fakes
