// The task directory reader: one handle on /proc/<pid>/task, the files of each thread below it.
#include "platform/linux/procThreads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/linux/fd.hpp"
#include "platform/linux/procParse.hpp"
#include "platform/linux/processFacts.hpp"

namespace trevlin::platform {
namespace {

// A stat line is under 1 KiB even with a long name; schedstat is a few dozen bytes. A file that
// does not fit is not one the kernel wrote.
constexpr std::size_t maxTaskFile = 4096;

// Reads a small file below dir in one go; nothing when it cannot be opened or read (the thread
// has ended, or the kernel has no such file).
std::optional<std::string> readSmall(int dir, const std::string& name) {
    const UniqueFd file(RetryOnInterrupt(
        [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!file.Valid()) {
        return std::nullopt;
    }
    std::string text(maxTaskFile, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const auto n = RetryOnInterrupt(
            [&] { return ::read(file.Get(), text.data() + used, text.size() - used); });
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            text.resize(used);
            return text;
        }
        used += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

std::optional<std::int32_t> tidOf(std::string_view name) {
    std::int32_t tid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (name.empty() || ec != std::errc{} || end != name.data() + name.size() || tid <= 0) {
        return std::nullopt;
    }
    return tid;
}

std::chrono::nanoseconds ticksToNanos(std::uint64_t ticks, std::uint64_t ticksPerSecond) {
    constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
    // Split to keep the product in range for any tick count.
    const std::uint64_t nanos = ticks / ticksPerSecond * nanosPerSecond +
                                ticks % ticksPerSecond * nanosPerSecond / ticksPerSecond;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace

util::Result<std::vector<ThreadTime>> ReadThreadTimes(const std::string& procRoot, std::int32_t pid,
                                                      std::uint64_t ticksPerSecond) {
    const std::string path = fmt::format("{}/{}/task", procRoot, pid);
    if (pid <= 0) {
        return tl::unexpected(util::SystemError("opening", path, ENOENT));
    }
    if (ticksPerSecond == 0) {
        ticksPerSecond = 100;
    }
    const UniqueFd task(
        RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!task.Valid()) {
        return tl::unexpected(util::SystemError("opening", path, errno));
    }
    // The listing gets a descriptor of its own: the stream owns and closes it, and the files are
    // opened relative to the one kept here.
    const int listed = RetryOnInterrupt([&] { return ::dup(task.Get()); });
    if (listed < 0) {
        return tl::unexpected(util::SystemError("listing", path, errno));
    }
    OwnedDir dir(::fdopendir(listed));
    if (!dir) {
        const int err = errno;
        ::close(listed);
        return tl::unexpected(util::SystemError("listing", path, err));
    }
    std::vector<ThreadTime> threads;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto tid = tidOf(entry->d_name);
        if (!tid) {
            continue;
        }
        const std::string name(entry->d_name);
        const auto stat = readSmall(task.Get(), name + "/stat");
        if (!stat) {
            continue;
        }
        auto fields = ParseThreadStat(*stat);
        if (!fields) {
            continue;
        }
        ThreadTime thread{*tid, std::move(fields->Name),
                          ticksToNanos(fields->UserTicks + fields->SystemTicks, ticksPerSecond)};
        // Nanoseconds where the kernel keeps them: ticks would show a thread that ran 5 ms in a
        // second as 0% or 1%.
        if (const auto sched = readSmall(task.Get(), name + "/schedstat")) {
            if (const auto ran = ParseSchedstat(*sched);
                ran && *ran <= static_cast<std::uint64_t>(INT64_MAX)) {
                thread.Cpu = std::chrono::nanoseconds(static_cast<std::int64_t>(*ran));
            }
        }
        threads.push_back(std::move(thread));
        errno = 0;
    }
    // The directory of a process that ended while it was listed ends early: what was read stands.
    if (errno != 0 && errno != ENOENT && errno != ESRCH) {
        return tl::unexpected(util::SystemError("listing", path, errno));
    }
    return threads;
}

util::Result<std::vector<ThreadTime>> LinuxProcessFacts::ThreadTimes(std::int32_t pid) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return ReadThreadTimes(root, pid, static_cast<std::uint64_t>(hz > 0 ? hz : 100));
}

}  // namespace trevlin::platform
