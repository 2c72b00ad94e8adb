// Host facts from uname, os-release, sysinfo, the affinity mask and /proc/self/exe.
#include "platform/linux/host.hpp"

#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

using util::Result;
using util::SystemError;

// A file that cannot be opened gives "", just as an empty one does, so OperatingSystem moves on to
// its next source in both cases.
std::string readSmallFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The first matching line decides, even when its value is empty. The prefix is tested at the start
// of the trimmed line, so VERSION_ID= and ID_LIKE= do not match.
std::string ParseOSReleaseID(std::string_view content) {
    for (const auto& rawLine : util::Split(content, "\n")) {
        const auto line = util::Trim(rawLine);
        if (!line.starts_with("ID=")) {
            continue;
        }
        auto value = util::Trim(line.substr(3));
        // Quotes go only as a matching pair. The size test keeps a lone quote from counting as
        // both ends, which would make size() - 2 wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return {};
}

Result<std::string> LinuxHost::HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // A truncated name may come back without a terminator. The last byte is withheld from the call
    // and stays zero, so the string below always ends.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return tl::unexpected(SystemError("reading", "the host name", errno));
    }
    return std::string(name);
}

Result<OSFacts> LinuxHost::OperatingSystem() {
    struct utsname uts {};
    if (::uname(&uts) != 0) {
        return tl::unexpected(SystemError("reading", "the kernel name", errno));
    }
    // os-release lives in /etc, with /usr/lib as the distribution's fallback copy.
    std::string id = ParseOSReleaseID(readSmallFile("/etc/os-release"));
    // The fallback is also read when the first file exists but has no ID or an empty one.
    if (id.empty()) {
        id = ParseOSReleaseID(readSmallFile("/usr/lib/os-release"));
    }
    return OSFacts{"linux", id.empty() ? "unknown" : id, uts.sysname, uts.release};
}

std::int64_t LinuxHost::ProcessorCount() {
    // The mask may be wider than the default cpu_set_t on very large machines.
    for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
        // A mask smaller than the kernel's own fails with EINVAL, so the size doubles from 1024 up
        // to 1048576 until one fits.
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(ncpus));
        if (set == nullptr) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(ncpus));
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which may change errno.
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0 && count > 0) {
            return count;
        }
        // Only EINVAL says that a larger mask could help; any other outcome goes to the sysconf
        // count.
        if (rc == 0 || err != EINVAL) {
            break;
        }
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, so callers get at least 1.
    return online > 0 ? online : 1;
}

Result<std::uint64_t> LinuxHost::TotalMemoryBytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return tl::unexpected(SystemError("reading", "the memory size", errno));
    }
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 make 17179869184. The cast
    // comes first so that the product is 64 bits wide even where long is 32.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

Result<std::string> LinuxHost::ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n < 0) {
        return tl::unexpected(SystemError("reading", "/proc/self/exe", errno));
    }
    // readlink cuts a long path silently and adds no terminator, so a full buffer may be a
    // truncated path and is refused.
    if (static_cast<std::size_t>(n) == sizeof path) {
        return tl::unexpected(SystemError("reading", "/proc/self/exe", ENAMETOOLONG));
    }
    return std::string(path, static_cast<std::size_t>(n));
}

std::string LinuxHost::TempDir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::optional<DeviceInode> ParseJournalStream(std::string_view value) {
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole part must be digits: "12x" stops before the end and is refused.
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return n;
    };
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto device = number(value.substr(0, colon));
    // A second colon falls into this part, so "8:12:3" fails on "12:3".
    const auto inode = number(value.substr(colon + 1));
    if (!device || !inode) {
        return std::nullopt;
    }
    return DeviceInode{*device, *inode};
}

bool StandardErrorIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) {
        return false;
    }
    const auto named = ParseJournalStream(value);
    struct stat st {};
    if (!named || ::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    // Both numbers must match, as an inode number is unique only within its device.
    return *named == DeviceInode{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace trevlin::platform
