// Making and removing a v1 memory group for a test.
#include "tests/support/memoryGroup.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace trevlin::test {
namespace {

// Creates a uniquely named directory in the v1 memory hierarchy, which makes the kernel create the
// group, and writes its limit there. The name doubles as the ownership mark: while it is not
// empty, the destructor kills the group's processes and removes the directory.
constexpr const char* hierarchy = "/sys/fs/cgroup/memory";

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The stream buffers the text, so a write the kernel refuses shows in the stream's state only
    // after the flush.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

util::Result<void> MemoryGroup::Available() {
    if (geteuid() != 0) {
        return util::Fail("making a memory group needs root");
    }
    if (access((std::string(hierarchy) + "/memory.limit_in_bytes").c_str(), F_OK) != 0) {
        return util::Fail(fmt::format("no cgroup v1 memory hierarchy at {}", hierarchy));
    }
    return {};
}

util::Result<MemoryGroup> MemoryGroup::Make(std::uint64_t limitBytes) {
    if (auto available = Available(); !available) {
        return tl::unexpected(available.error());
    }
    std::random_device seed;
    MemoryGroup group;
    group.name = fmt::format("/trevlin-test-{}-{:08x}", getpid(), seed());
    const std::string dir = group.Directory();
    if (mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        // Clearing the name keeps the destructor away from a directory this call did not make.
        // When setting the limit fails below, the name stays, so the new directory is removed.
        group.name.clear();
        return tl::unexpected(util::SystemError("making", dir, err));
    }
    if (!writeText(dir + "/memory.limit_in_bytes", std::to_string(limitBytes))) {
        return util::Fail(fmt::format("setting the limit of {} failed", dir));
    }
    return group;
}

MemoryGroup::MemoryGroup(MemoryGroup&& other) noexcept : name(std::exchange(other.name, {})) {}

std::string MemoryGroup::Directory() const { return std::string(hierarchy) + name; }

MemoryGroup::~MemoryGroup() {
    if (name.empty()) {
        return;
    }
    const std::string dir = Directory();
    // A group can only go once it is empty; what is left in it is the test's own.
    for (int round = 0; round < 500; ++round) {
        // The list is read afresh each round, since killed processes take time to leave. 500
        // rounds of 20 ms bound the wait to about 10 seconds.
        std::ifstream procs(dir + "/cgroup.procs");
        std::string pid;
        bool any = false;
        while (procs >> pid) {
            any = true;
            kill(std::stoi(pid), SIGKILL);
        }
        if (!any && rmdir(dir.c_str()) == 0) {
            return;
        }
        // EBUSY means the group is still in use and worth another round; another error would not
        // pass by waiting.
        if (!any && errno != EBUSY) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace trevlin::test
