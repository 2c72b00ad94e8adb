// Fuzz target for /proc/<pid>/cgroup texts and mountinfo lines. Any text must parse without a
// crash; every membership read must come from a line with two colons, its path the rest of that
// line; a line the kernel would write, appended, must be read back as written.
//
// Input: the first byte picks the mode. Odd: the rest is a cgroup file. Even: the rest is a
// mountinfo text.
//
// fuzz-sources: platform/linux/cgroupMemory.cpp platform/linux/procParse.cpp util/text.cpp
// fuzz-sources: util/result.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/cgroupMemory.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    if (in.Byte() % 2 == 1) {
        const std::string text(in.Rest());
        for (const auto& line : trevlin::platform::ParseProcCgroup(text)) {
            Check(line.Id.find(':') == std::string::npos, "an id holds a colon");
            Check(line.Path.find('\n') == std::string::npos, "a path holds a line break");
        }
        // The kernel's own line, after whatever came before, reads back whole.
        const auto lines = trevlin::platform::ParseProcCgroup(text + "\n4:memory:/a:b/c\n");
        Check(!lines.empty(), "the kernel's line was lost");
        Check(lines.back().Id == "4" && lines.back().Path == "/a:b/c" &&
                  lines.back().Controllers.size() == 1 && lines.back().Controllers[0] == "memory",
              "the kernel's line read back otherwise");
        return 0;
    }
    const std::string text(in.Rest());
    for (const auto& mount : trevlin::platform::ParseCgroupMounts(text)) {
        Check(mount.Version == 1 || mount.Version == 2, "a mount of another version");
    }
    const auto mounts = trevlin::platform::ParseCgroupMounts(
        text + "\n35 31 0:32 / /sys/fs/cgroup/mem\\040ory rw - cgroup cgroup rw,memory\n");
    Check(!mounts.empty() && mounts.back().MountPoint == "/sys/fs/cgroup/mem ory" &&
              mounts.back().Version == 1,
          "the kernel's mount line read back otherwise");
    return 0;
}
