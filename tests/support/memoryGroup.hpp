// A cgroup v1 memory group of the test's own, with a limit, for runtimes that must meet the
// kernel's out-of-memory killer. Needs root and the v1 memory controller.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace trevlin::test {

/// One memory group under the v1 memory hierarchy. Move-only; the destructor kills what is left in
/// it and removes it.
class MemoryGroup {
public:
    /// Returns why this machine cannot make one (not root, no v1 memory hierarchy), or nothing.
    [[nodiscard]] static util::Result<void> Available();
    /// Makes a group with a fresh name and the limit in bytes.
    [[nodiscard]] static util::Result<MemoryGroup> Make(std::uint64_t limitBytes);

    MemoryGroup(MemoryGroup&& other) noexcept;
    MemoryGroup& operator=(MemoryGroup&&) = delete;
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;
    ~MemoryGroup();

    /// The group as the kernel names it ("/trevlin-test-XXXX").
    [[nodiscard]] const std::string& Name() const { return name; }
    /// Its directory.
    [[nodiscard]] std::string Directory() const;
    /// Its cgroup.procs file, which a process joins by writing to it.
    [[nodiscard]] std::string Procs() const { return Directory() + "/cgroup.procs"; }

private:
    MemoryGroup() = default;
    std::string name;
};

}  // namespace trevlin::test
