// Host facts from uname, os-release, sysinfo and /proc/self/exe; install files through plain
// descriptors.
#include "platform/linux/host.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/linux/fd.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

using util::Result;
using util::SystemError;

tl::unexpected<util::Error> systemFailure(std::string_view operation, std::string_view object) {
    return tl::unexpected(SystemError(operation, object, errno));
}

/// Closes fd and reports the outcome. Linux releases the descriptor even when close fails, so it
/// is never closed a second time.
int closeOnce(UniqueFd& fd) {
    const int raw = fd.Release();
    return raw < 0 ? 0 : ::close(raw);
}

class LinuxOutputFile final : public OutputFile {
public:
    LinuxOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    const std::string& Path() const override { return path_; }

    Result<void> Write(std::string_view data) override {
        while (!data.empty()) {
            const ssize_t n =
                RetryOnInterrupt([&] { return ::write(fd_.Get(), data.data(), data.size()); });
            if (n < 0) {
                return systemFailure("writing", path_);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> Sync() override {
        if (::fsync(fd_.Get()) != 0) {
            return systemFailure("syncing", path_);
        }
        return {};
    }
    Result<void> Close() override {
        if (closeOnce(fd_) != 0) {
            return systemFailure("closing", path_);
        }
        return {};
    }

private:
    UniqueFd fd_;
    std::string path_;
};

class LinuxInputFile final : public InputFile {
public:
    LinuxInputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<std::size_t> Read(std::span<char> buffer) override {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(fd_.Get(), buffer.data(), buffer.size()); });
        if (n < 0) {
            return systemFailure("reading", path_);
        }
        return static_cast<std::size_t>(n);
    }
    Result<void> Close() override {
        if (closeOnce(fd_) != 0) {
            return systemFailure("closing", path_);
        }
        return {};
    }

private:
    UniqueFd fd_;
    std::string path_;
};

std::string readSmallFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string ParseOSReleaseID(std::string_view content) {
    for (const auto& rawLine : util::Split(content, "\n")) {
        const auto line = util::Trim(rawLine);
        if (!line.starts_with("ID=")) {
            continue;
        }
        auto value = util::Trim(line.substr(3));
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
    if (::gethostname(name, sizeof name - 1) != 0) {
        return systemFailure("reading", "the host name");
    }
    return std::string(name);
}

Result<OSFacts> LinuxHost::OperatingSystem() {
    struct utsname uts {};
    if (::uname(&uts) != 0) {
        return systemFailure("reading", "the kernel name");
    }
    // os-release lives in /etc, with /usr/lib as the distribution's fallback copy.
    std::string id = ParseOSReleaseID(readSmallFile("/etc/os-release"));
    if (id.empty()) {
        id = ParseOSReleaseID(readSmallFile("/usr/lib/os-release"));
    }
    return OSFacts{"linux", id.empty() ? "unknown" : id, uts.sysname, uts.release};
}

std::int64_t LinuxHost::ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

Result<std::uint64_t> LinuxHost::TotalMemoryBytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) {
        return systemFailure("reading", "the memory size");
    }
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

Result<std::string> LinuxHost::ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n < 0) {
        return systemFailure("reading", "/proc/self/exe");
    }
    if (static_cast<std::size_t>(n) == sizeof path) {
        return tl::unexpected(SystemError("reading", "/proc/self/exe", ENAMETOOLONG));
    }
    return std::string(path, static_cast<std::size_t>(n));
}

std::string LinuxHost::TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::unique_ptr<OutputFile>> LinuxHost::CreateUnique(std::string_view dir,
                                                            std::string_view prefix) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<std::uint32_t> digits;
    // Another file of the same name only means another draw.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string path = fmt::format("{}/{}{}", dir, prefix, digits(random));
        const int fd = RetryOnInterrupt(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        if (fd >= 0) {
            return std::make_unique<LinuxOutputFile>(fd, path);
        }
        if (errno != EEXIST) {
            return systemFailure("creating", path);
        }
    }
    return tl::unexpected(SystemError("creating", fmt::format("{}/{}*", dir, prefix), EEXIST));
}

Result<std::unique_ptr<OutputFile>> LinuxHost::OpenForWriting(std::string_view path) {
    std::string p(path);
    const int fd = RetryOnInterrupt(
        [&] { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) {
        return systemFailure("opening", p);
    }
    return std::make_unique<LinuxOutputFile>(fd, p);
}

Result<std::unique_ptr<InputFile>> LinuxHost::OpenForReading(std::string_view path) {
    std::string p(path);
    const int fd = RetryOnInterrupt([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return systemFailure("opening", p);
    }
    return std::make_unique<LinuxInputFile>(fd, p);
}

Result<std::uint64_t> LinuxHost::FileSize(std::string_view path) {
    std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        return systemFailure("reading the size of", p);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> LinuxHost::Rename(std::string_view from, std::string_view to) {
    std::string f(from);
    std::string t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) {
        const int err = errno;
        return tl::unexpected(SystemError("renaming", fmt::format("{} to {}", f, t), err));
    }
    return {};
}

Result<void> LinuxHost::SetMode(std::string_view path, unsigned mode) {
    std::string p(path);
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        return systemFailure("changing the mode of", p);
    }
    return {};
}

Result<void> LinuxHost::Remove(std::string_view path) {
    std::string p(path);
    if (::unlink(p.c_str()) != 0) {
        return systemFailure("removing", p);
    }
    return {};
}

}  // namespace trevlin::platform
