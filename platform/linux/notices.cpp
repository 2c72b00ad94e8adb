// The kernel notices of a watch (a pidfd for the end, memory-group thresholds and events, PSI
// triggers) and the facts it gathers about how a process ended (the process events connector,
// the kernel log, the memory group's figures, files the runtime left).
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "platform/linux/cgroupMemory.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/kernelParse.hpp"
#include "platform/linux/processFacts.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Kernel files of a few KiB; the bound only stops a runaway.
constexpr std::size_t maxKernelFile = 1 << 20;

util::Result<std::string> readAll(int fd, const std::string& label, std::size_t most) {
    std::string text;
    char buf[8192];
    while (text.size() < most) {
        const auto n = RetryOnInterrupt(
            [&] { return ::read(fd, buf, std::min(sizeof buf, most - text.size())); });
        if (n < 0) {
            return tl::unexpected(util::SystemError("reading", label, errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

util::Result<std::string> readKernelFile(const std::string& path) {
    const UniqueFd file(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("reading", path, errno));
    }
    return readAll(file.Get(), path, maxKernelFile);
}

/// A notice whose news is only that its handle is ready (a pidfd, a PSI trigger, which clears
/// its own state when polled).
class PlainNotice final : public Notice {
public:
    explicit PlainNotice(UniqueFd handle) : fd(std::move(handle)) {}
    [[nodiscard]] int Handle() const override { return fd.Get(); }
    bool Take() override { return true; }

private:
    UniqueFd fd;
};

/// A v1 usage threshold: the eventfd counts the crossings. The registration goes when the
/// eventfd is closed.
class ThresholdNotice final : public Notice {
public:
    ThresholdNotice(UniqueFd event, UniqueFd usageFile)
        : eventFd(std::move(event)), usage(std::move(usageFile)) {}
    [[nodiscard]] int Handle() const override { return eventFd.Get(); }
    bool Take() override {
        std::uint64_t crossings = 0;
        (void)RetryOnInterrupt([&] { return ::read(eventFd.Get(), &crossings, sizeof crossings); });
        return true;
    }

private:
    UniqueFd eventFd;
    UniqueFd usage;
};

/// A v2 memory.events file: a change is priority data until the file is read again; an error
/// on it means the group is gone.
class ChangedFileNotice final : public Notice {
public:
    explicit ChangedFileNotice(UniqueFd file) : fd(std::move(file)) {}
    [[nodiscard]] int Handle() const override { return fd.Get(); }
    bool Take() override {
        if (::lseek(fd.Get(), 0, SEEK_SET) < 0) {
            return false;
        }
        return readAll(fd.Get(), "memory.events", maxKernelFile).has_value();
    }

private:
    UniqueFd fd;
};

class ConnectorRecorder final : public ExitRecorder {
public:
    explicit ConnectorRecorder(UniqueFd socket) : fd(std::move(socket)) {}
    [[nodiscard]] int Handle() const override { return fd.Get(); }
    bool Take() override {
        std::array<std::uint8_t, 8192> buf{};
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const auto n = RetryOnInterrupt([&] {
                return ::recvfrom(fd.Get(), buf.data(), buf.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
            });
            if (n < 0) {
                // ENOBUFS: news was lost while nobody read; what follows still counts.
                if (errno == ENOBUFS) {
                    continue;
                }
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            // Only the kernel speaks for the connector.
            if (from.nl_pid != 0) {
                continue;
            }
            for (const ProcEventExit& exit :
                 ParseProcEvents(std::span(buf.data(), static_cast<std::size_t>(n)))) {
                // The process has ended when its thread-group leader has.
                if (exit.Pid == exit.Tgid && expected.contains(exit.Tgid)) {
                    const auto [signalled, code] = DecodeExitCode(exit.ExitCode);
                    exits[exit.Tgid] = ProcessExit{signalled, code};
                }
            }
        }
    }
    void Expect(std::int32_t pid) override {
        expected.insert(pid);
        exits.erase(pid);
    }
    std::optional<ProcessExit> ExitOf(std::int32_t pid) override {
        (void)Take();
        const auto found = exits.find(pid);
        if (found == exits.end()) {
            return std::nullopt;
        }
        return found->second;
    }

private:
    UniqueFd fd;
    std::set<std::int32_t> expected;
    std::map<std::int32_t, ProcessExit> exits;
};

class KmsgLog final : public KernelLog {
public:
    explicit KmsgLog(UniqueFd device) : fd(std::move(device)) {}
    bool KilledForMemory(std::int32_t pid) override {
        // One record per read; a record longer than the buffer fails with EINVAL and is
        // skipped, EPIPE says records were overwritten before they were read.
        std::array<char, 8192> buf{};
        for (int records = 0; records < 100000; ++records) {
            const auto n =
                RetryOnInterrupt([&] { return ::read(fd.Get(), buf.data(), buf.size()); });
            if (n < 0) {
                if (errno == EPIPE || errno == EINVAL) {
                    continue;
                }
                break;
            }
            if (n == 0) {
                break;
            }
            if (const auto victim =
                    OomVictim(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
                victims.insert(*victim);
            }
        }
        return victims.contains(pid);
    }

private:
    UniqueFd fd;
    std::set<std::int32_t> victims;
};

util::Result<std::string> readKernelFileAt(int dir, const std::string& name,
                                           const std::string& label) {
    const UniqueFd file(RetryOnInterrupt(
        [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("reading", label, errno));
    }
    return readAll(file.Get(), label, maxKernelFile);
}

std::optional<std::uint64_t> byteCount(std::string_view text) {
    const std::string_view trimmed = util::Trim(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || ec != std::errc{} || end != trimmed.data() + trimmed.size()) {
        return std::nullopt;
    }
    return value;
}

/// The group's directory, held by a descriptor: its files are read through it whatever
/// happens to the path.
class HeldGroup final : public GroupRecord {
public:
    HeldGroup(UniqueFd directory, std::string path, GroupMemory start)
        : dir(std::move(directory)), where(std::move(path)), fixed(std::move(start)) {}

    util::Result<GroupMemory> Figures() override {
        const bool v2 = fixed.Version == 2;
        const std::string usageName = v2 ? "memory.current" : "memory.usage_in_bytes";
        const auto usageText = readKernelFileAt(dir.Get(), usageName, where + "/" + usageName);
        if (!usageText) {
            return tl::unexpected(usageText.error());
        }
        const auto usage = byteCount(*usageText);
        if (!usage) {
            return util::Fail(fmt::format("{}/{} holds no byte count", where, usageName));
        }
        const auto stat = readKernelFileAt(dir.Get(), "memory.stat", where + "/memory.stat");
        if (!stat) {
            return tl::unexpected(stat.error());
        }
        GroupMemory out = fixed;
        out.Usage = *usage;
        const auto inactive = StatValue(*stat, v2 ? "inactive_file" : "total_inactive_file");
        out.WorkingSet = inactive && *inactive < *usage ? *usage - *inactive
                         : inactive                     ? 0
                                                        : *usage;
        out.Breakdown = MemoryBreakdown(*stat, fixed.Version);
        const std::string killsName = v2 ? "memory.events" : "memory.oom_control";
        if (const auto kills = readKernelFileAt(dir.Get(), killsName, where + "/" + killsName)) {
            out.OomKills = OomKillCount(*kills);
        }
        return out;
    }

private:
    UniqueFd dir;
    std::string where;
    GroupMemory fixed;
};

}  // namespace

util::Result<LimitedMemory> LinuxProcessFacts::MemoryAgainstLimit(std::int32_t pid) {
    return ReadLimitedMemory(root, fileSystemRoot, pid);
}

util::Result<std::unique_ptr<Notice>> LinuxProcessFacts::NoticeEnd(std::int32_t pid,
                                                                   std::uint64_t startTime) {
    // The raw call: glibc 2.36's declaration of pidfd_open lacks C linkage for C++. The
    // descriptor is close-on-exec by itself.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.Valid()) {
        return tl::unexpected(util::SystemError("opening", fmt::format("process {}", pid), errno));
    }
    // The pid might name another process by now: only the one that started then will do.
    const auto now = StartTime(pid);
    if (!now || *now != startTime) {
        return util::Fail(fmt::format("process {} has ended", pid), ESRCH);
    }
    return std::make_unique<PlainNotice>(std::move(pidfd));
}

util::Result<std::unique_ptr<Notice>> LinuxProcessFacts::NoticeMemoryLevel(std::int32_t pid,
                                                                           std::int64_t percent) {
    const auto memory = MemoryAgainstLimit(pid);
    if (!memory) {
        return tl::unexpected(memory.error());
    }
    if (memory->CgroupVersion == 0) {
        return util::Fail("no memory group limits the process");
    }
    const auto place = FindMemoryGroup(root, fileSystemRoot, pid);
    if (!place) {
        return tl::unexpected(place.error());
    }
    if (!*place) {
        return util::Fail("no memory group limits the process");
    }
    const std::string& dir = (*place)->Directory;
    if ((*place)->Version == 2) {
        const std::string path = dir + "/memory.events";
        UniqueFd file(RetryOnInterrupt(
            [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
        if (!file.Valid()) {
            return tl::unexpected(util::SystemError("opening", path, errno));
        }
        // Read once, so that only a later change is news.
        if (auto first = readAll(file.Get(), path, maxKernelFile); !first) {
            return tl::unexpected(first.error());
        }
        return std::make_unique<ChangedFileNotice>(std::move(file));
    }
    const std::string usagePath = dir + "/memory.usage_in_bytes";
    const std::string controlPath = dir + "/cgroup.event_control";
    UniqueFd usage(RetryOnInterrupt(
        [&] { return ::open(usagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!usage.Valid()) {
        return tl::unexpected(util::SystemError("opening", usagePath, errno));
    }
    UniqueFd control(RetryOnInterrupt(
        [&] { return ::open(controlPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!control.Valid()) {
        return tl::unexpected(util::SystemError("opening", controlPath, errno));
    }
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event.Valid()) {
        return tl::unexpected(util::SystemError("creating", "an event descriptor", errno));
    }
    // Usage counts the page cache, which the working set leaves out: when usage crosses the level
    // the working set may still be below it, and usage staying above gives no further crossing.
    // So levels every 2% from there up to the limit wake the watch again as the group grows.
    const auto first = std::clamp<std::int64_t>(percent, 0, 100);
    for (std::int64_t level = first; level <= 100; level += 2) {
        const auto threshold = static_cast<std::uint64_t>(static_cast<double>(memory->Limit) *
                                                          static_cast<double>(level) / 100.0);
        const std::string line = fmt::format("{} {} {}", event.Get(), usage.Get(), threshold);
        if (RetryOnInterrupt([&] { return ::write(control.Get(), line.data(), line.size()); }) !=
            static_cast<ssize_t>(line.size())) {
            return tl::unexpected(
                util::SystemError("registering a threshold in", controlPath, errno));
        }
    }
    return std::make_unique<ThresholdNotice>(std::move(event), std::move(usage));
}

util::Result<MemoryPressure> LinuxProcessFacts::PressureOf(std::int32_t pid) {
    const auto unified = FindUnifiedGroup(root, fileSystemRoot, pid);
    if (unified && *unified) {
        const std::string path = (*unified)->Directory + "/memory.pressure";
        if (auto text = readKernelFile(path)) {
            if (auto parsed = ParsePressure(*text)) {
                return MemoryPressure{
                    parsed->Some.Avg10,
                    fmt::format("cgroup v2 {}", util::EscapeControls((*unified)->Group)), path};
            } else {
                return tl::unexpected(util::Wrap(path, parsed.error()));
            }
        }
    }
    const std::string path = root + "/pressure/memory";
    const auto text = readKernelFile(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    const auto parsed = ParsePressure(*text);
    if (!parsed) {
        return tl::unexpected(util::Wrap(path, parsed.error()));
    }
    return MemoryPressure{parsed->Some.Avg10, "the machine's", path};
}

util::Result<std::unique_ptr<Notice>> LinuxProcessFacts::NoticePressure(std::int32_t pid,
                                                                        std::int64_t percent) {
    const auto source = PressureOf(pid);
    if (!source) {
        return tl::unexpected(source.error());
    }
    const std::string& path = source->Path;
    UniqueFd file(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("opening", path, errno));
    }
    // The kernel takes a stall of at least 1 us within a window of 0.5 to 10 s; a writer without
    // the right to set up real-time triggers only windows of whole multiples of 2 s.
    const auto clamped = std::clamp<std::int64_t>(percent, 0, 100);
    int err = 0;
    for (const std::int64_t window : {1'000'000, 2'000'000}) {
        const std::int64_t stall = std::max<std::int64_t>(1, window * clamped / 100);
        const std::string line = fmt::format("some {} {}", stall, window);
        // The terminating zero is part of what the kernel reads.
        if (RetryOnInterrupt([&] { return ::write(file.Get(), line.c_str(), line.size() + 1); }) >=
            0) {
            return std::make_unique<PlainNotice>(std::move(file));
        }
        err = errno;
        if (err != EINVAL && err != EPERM) {
            break;
        }
    }
    return tl::unexpected(util::SystemError("setting a stall trigger in", path, err));
}

util::Result<std::unique_ptr<ExitRecorder>> LinuxProcessFacts::RecordExits() {
    UniqueFd sock(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!sock.Valid()) {
        return tl::unexpected(util::SystemError("opening", "the process events connector", errno));
    }
    // Room for a burst of endings (a runtime's threads end together) between two reads.
    const int room = 4 << 20;
    (void)::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_groups = CN_IDX_PROC;
    self.nl_pid = 0;
    if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        return tl::unexpected(util::SystemError("joining", "the process events connector", errno));
    }
    // The request: a netlink header, a connector header and the operation, laid out as the
    // kernel reads them (the connector header ends in a flexible array, so no struct holds all).
    std::array<std::uint8_t, sizeof(nlmsghdr) + sizeof(cn_msg) + sizeof(std::uint32_t)> request{};
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_pid = static_cast<std::uint32_t>(::getpid());
    cn_msg connector{};
    connector.id.idx = CN_IDX_PROC;
    connector.id.val = CN_VAL_PROC;
    connector.len = sizeof(std::uint32_t);
    const std::uint32_t op = PROC_CN_MCAST_LISTEN;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + sizeof header, &connector, sizeof connector);
    std::memcpy(request.data() + sizeof header + sizeof connector, &op, sizeof op);
    if (RetryOnInterrupt([&] { return ::send(sock.Get(), request.data(), request.size(), 0); }) <
        0) {
        return tl::unexpected(
            util::SystemError("listening to", "the process events connector", errno));
    }
    return std::make_unique<ConnectorRecorder>(std::move(sock));
}

util::Result<std::unique_ptr<KernelLog>> LinuxProcessFacts::OpenKernelLog() {
    UniqueFd device(RetryOnInterrupt(
        [] { return ::open("/dev/kmsg", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!device.Valid()) {
        return tl::unexpected(util::SystemError("opening", "/dev/kmsg", errno));
    }
    if (::lseek(device.Get(), 0, SEEK_END) < 0) {
        return tl::unexpected(util::SystemError("seeking to the end of", "/dev/kmsg", errno));
    }
    return std::make_unique<KmsgLog>(std::move(device));
}

util::Result<std::unique_ptr<GroupRecord>> LinuxProcessFacts::HoldMemoryGroup(std::int32_t pid) {
    const auto memory = MemoryAgainstLimit(pid);
    if (!memory) {
        return tl::unexpected(memory.error());
    }
    if (memory->CgroupVersion == 0) {
        return util::Fail("no memory group limits the process");
    }
    const auto place = FindMemoryGroup(root, fileSystemRoot, pid);
    if (!place) {
        return tl::unexpected(place.error());
    }
    if (!*place) {
        return util::Fail("no memory group limits the process");
    }
    UniqueFd dir(RetryOnInterrupt(
        [&] { return ::open((*place)->Directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir.Valid()) {
        return tl::unexpected(util::SystemError("opening", (*place)->Directory, errno));
    }
    GroupMemory start;
    start.Version = memory->CgroupVersion;
    start.Group = memory->Cgroup;
    start.Limiting = memory->LimitCgroup;
    start.Limit = memory->Limit;
    return std::make_unique<HeldGroup>(std::move(dir), (*place)->Directory, std::move(start));
}

util::Result<std::string> LinuxProcessFacts::WorkingDirectory(std::int32_t pid) {
    const std::string link = fmt::format("{}/{}/cwd", root, pid);
    std::array<char, 4096> buf{};
    const auto n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
        return tl::unexpected(util::SystemError("reading", link, errno));
    }
    if (static_cast<std::size_t>(n) >= buf.size()) {
        return util::Fail(fmt::format("reading {} failed: the path is too long", link));
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

util::Result<FileGlance> LinuxProcessFacts::GlanceAtFile(const std::string& path,
                                                         std::size_t maxBytes) {
    // Looked at before it is opened for reading: a device or a FIFO under the name is never
    // opened, and a link at the end is never followed.
    const UniqueFd place(
        RetryOnInterrupt([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!place.Valid()) {
        return tl::unexpected(util::SystemError("reading", path, errno));
    }
    struct stat facts {};
    if (::fstat(place.Get(), &facts) != 0) {
        return tl::unexpected(util::SystemError("reading", path, errno));
    }
    if (!S_ISREG(facts.st_mode)) {
        return util::Fail(fmt::format("reading {} failed: not a regular file", path));
    }
    FileGlance out;
    out.Size = static_cast<std::uint64_t>(facts.st_size);
    out.Owner = facts.st_uid;
    if (maxBytes == 0) {
        return out;
    }
    const std::string again = fmt::format("/proc/self/fd/{}", place.Get());
    const UniqueFd file(RetryOnInterrupt(
        [&] { return ::open(again.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("reading", path, errno));
    }
    auto text = readAll(file.Get(), path, maxBytes);
    if (!text) {
        return tl::unexpected(text.error());
    }
    out.Text = std::move(*text);
    return out;
}

util::Result<std::string> LinuxProcessFacts::ServiceCgroup(std::int32_t pid) {
    const std::string path = fmt::format("{}/{}/cgroup", root, pid);
    const auto text = readKernelFile(path);
    if (!text) {
        return tl::unexpected(text.error());
    }
    const std::string cgroup = ServiceCgroupPath(ParseProcCgroup(*text));
    if (cgroup.empty()) {
        return util::Fail(fmt::format("{} names no cgroup of a service manager", path));
    }
    return cgroup;
}

}  // namespace trevlin::platform
