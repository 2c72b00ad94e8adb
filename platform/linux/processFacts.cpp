// Process and machine facts from the proc file system. Connections live in procConnections.cpp.
#include "platform/linux/processFacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/linux/childPlan.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/procParse.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Reads an open file to its end. Kernel files report no size, so there is no way to size the
// buffer up front.
util::Result<std::string> readToEnd(const UniqueFd& file, const std::string& label) {
    // Text read before a failure is dropped: the caller gets either the whole file or an error,
    // not a part that looks complete.
    std::string text;
    char buf[4096];
    for (;;) {
        const auto n = RetryOnInterrupt([&] { return ::read(file.Get(), buf, sizeof buf); });
        if (n < 0) {
            return tl::unexpected(util::SystemError("reading", label, errno));
        }
        // Only a read of 0 bytes means the end. Proc files may hand out less than the buffer holds
        // while more is still to come, so a short read must not stop the loop.
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// One process's directory, opened once; its files are read relative to it.
class ProcessDir {
public:
    // Sets the path before any check because every error message, here and in the readers below,
    // names it. A pid of 0 or less is refused with ENOENT, the same error as for a pid that has no
    // directory.
    static util::Result<ProcessDir> Open(const std::string& root, std::int32_t pid) {
        ProcessDir dir;
        dir.path = fmt::format("{}/{}", root, pid);
        if (pid <= 0) {
            return tl::unexpected(util::SystemError("opening", dir.path, ENOENT));
        }
        // The handle stays tied to the process it was opened for. If that process ends and its pid
        // is given out again, lookups through the handle fail instead of reaching the newcomer.
        dir.fd = UniqueFd(RetryOnInterrupt(
            [&] { return ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!dir.fd.Valid()) {
            return tl::unexpected(util::SystemError("opening", dir.path, errno));
        }
        return dir;
    }

    // The lookup goes through the directory handle; the path serves only the messages. Opening by
    // path here would lose the tie to one process.
    util::Result<std::string> Read(const char* name) const {
        const UniqueFd file(RetryOnInterrupt(
            [&] { return ::openat(fd.Get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
        if (!file.Valid()) {
            return tl::unexpected(util::SystemError("reading", path + "/" + name, errno));
        }
        return readToEnd(file, path + "/" + name);
    }

    // readlinkat neither ends the text with a NUL nor says when it cut it, so only a result
    // shorter than the buffer counts as complete. A target of exactly 256 bytes fills the first
    // buffer, is read again with room for 512 and is then cut to its 256.
    util::Result<std::string> ReadLink(const char* name) const {
        std::string target(256, '\0');
        for (;;) {
            const auto n = ::readlinkat(fd.Get(), name, target.data(), target.size());
            if (n < 0) {
                return tl::unexpected(util::SystemError("reading", path + "/" + name, errno));
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                return target;
            }
            // Possibly cut short: try again with more room.
            target.resize(target.size() * 2);
        }
    }

    // A line missing from the file is not an error here: its field is left without a value, and
    // each caller decides whether it can do without.
    util::Result<StatusFields> Status() const {
        return Read("status").map([](const std::string& text) { return ParseStatus(text); });
    }

    // Unlike Status, this can fail on the text itself; the parser's message then gets the file's
    // path in front.
    util::Result<StatFields> Stat() const {
        auto text = Read("stat");
        if (!text) {
            return tl::unexpected(text.error());
        }
        auto fields = ParseStat(*text);
        if (!fields) {
            return tl::unexpected(util::Wrap(path + "/stat", fields.error()));
        }
        return fields;
    }

    /// Whether name (below this directory) and other are the same file, links followed; fails
    /// when either cannot be looked at.
    util::Result<bool> SameFile(const char* name, const std::string& other) const {
        // The flag 0 makes fstatat follow the link, so what is compared is the thing linked to
        // (for ns/pid, the namespace itself) and not the link's own entry in proc.
        struct stat mine {};
        if (::fstatat(fd.Get(), name, &mine, 0) != 0) {
            return tl::unexpected(util::SystemError("checking", path + "/" + name, errno));
        }
        struct stat theirs {};
        if (::stat(other.c_str(), &theirs) != 0) {
            return tl::unexpected(util::SystemError("checking", other, errno));
        }
        // Inode numbers are unique only within one device, so both have to match.
        return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
    }

    // The descriptor is lent: it stays owned by this object and must not be closed by the caller
    // or used after the object is gone.
    int Fd() const { return fd.Get(); }
    const std::string& Path() const { return path; }

private:
    // Private, so that Open is the way to get a directory and callers do not meet one that failed
    // to open.
    ProcessDir() = default;
    std::string path;
    UniqueFd fd;
};

/// A process's parsed status file, with its directory: named in messages, and open for more.
struct StatusRead {
    ProcessDir Dir;
    StatusFields Status;
};

// Hands the directory on together with the fields, so a caller that needs more, as Namespaces
// does, reads it from the same process without opening the pid a second time.
util::Result<StatusRead> readStatus(const std::string& root, std::int32_t pid) {
    auto dir = ProcessDir::Open(root, pid);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    auto status = dir->Status();
    if (!status) {
        return tl::unexpected(status.error());
    }
    return StatusRead{std::move(*dir), std::move(*status)};
}

// An empty name gives false, and so does a sign: "-1" and "+5" are not numbers here.
bool allDigits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Has no error result: a failed lookup, a missing entry and an empty name all end in the decimal
// id, so callers always have something to show.
std::string UserName(std::uint32_t uid) {
    // sysconf may answer -1 for "no fixed limit", and even a positive answer is only a suggestion,
    // hence the loop that grows the buffer.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. From 4096 bytes, eight doublings reach 1 MiB; if
        // that is still too small, the loop ends with the decimal id.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
            // pw_name points into buf, so it has to be copied into the returned string before buf
            // goes away.
            return found->pw_name;
        }
        return std::to_string(uid);
    }
}

LinuxProcessFacts::LinuxProcessFacts(std::string procRoot, std::string fsRoot)
    : root(std::move(procRoot)), fileSystemRoot(std::move(fsRoot)) {}

// The list is a snapshot: a pid in it may have ended by the time it is queried, and processes
// started during the listing may be absent.
util::Result<std::vector<std::int32_t>> LinuxProcessFacts::ListPids() {
    const int fd =
        RetryOnInterrupt([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return tl::unexpected(util::SystemError("listing", root, errno));
    }
    // On success the DIR owns the descriptor.
    OwnedDir dir(::fdopendir(fd));
    if (!dir) {
        // Saved first because close may overwrite errno. The descriptor is closed by hand since a
        // failed fdopendir has not taken it over.
        const int err = errno;
        ::close(fd);
        return tl::unexpected(util::SystemError("listing", root, err));
    }
    std::vector<std::int32_t> pids;
    // readdir returns null both at the end and on failure, and leaves errno alone at the end. Only
    // a value cleared beforehand lets the check after the loop tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        std::int32_t pid = 0;
        if (allDigits(name)) {
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // Digits too large for 32 bits, such as 4294967296, give an out-of-range error and are
            // skipped rather than wrapped into some other pid.
            if (ec == std::errc{} && pid > 0) {
                pids.push_back(pid);
            }
        }
    }
    if (errno != 0) {
        return tl::unexpected(util::SystemError("listing", root, errno));
    }
    // readdir promises no order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

util::Result<std::string> LinuxProcessFacts::CommandLine(std::int32_t pid) {
    return ProcessDir::Open(root, pid).and_then([](const ProcessDir& dir) {
        return dir.Read("cmdline").map([](const std::string& raw) { return ParseCmdline(raw); });
    });
}

util::Result<std::string> LinuxProcessFacts::ExecutablePath(std::int32_t pid) {
    auto dir = ProcessDir::Open(root, pid);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    auto target = dir->ReadLink("exe");
    if (!target) {
        return target;
    }
    // The kernel marks a program file removed since it was started (as a package update does);
    // the path it ran from is the one without the mark. Whether a file of that very name exists
    // is asked in the process's own tree, which differs from ours inside a container.
    constexpr std::string_view deleted = " (deleted)";
    // The order of the tests matters. The leading slash makes "root" + "/usr/bin/app (deleted)" a
    // path below the process's directory, and errno is meaningful only right after faccessat has
    // failed. The mark is cut off only on ENOENT; with another error, such as a refused access, it
    // is unknown whether a file of that name exists, and the path stays as the kernel gave it.
    if (target->ends_with(deleted) && target->starts_with('/') &&
        ::faccessat(dir->Fd(), ("root" + *target).c_str(), F_OK, 0) != 0 && errno == ENOENT) {
        target->resize(target->size() - deleted.size());
    }
    return target;
}

namespace {

// Owns the descriptor of the program file. While it is open the file's inode cannot be given to
// another file, so the device and inode in File go on naming this one. Handle lends the descriptor
// without giving it up.
class LinuxOpenedProgram final : public OpenedProgram {
public:
    LinuxOpenedProgram(UniqueFd opened, ProgramFile identity)
        : fd(std::move(opened)), file(identity) {}
    ProgramFile File() const override { return file; }
    int Handle() const override { return fd.Get(); }

private:
    UniqueFd fd;
    ProgramFile file;
};

/// The value of PATH in an environ file's text (NUL-separated entries), absent when unset.
std::optional<std::string> searchPathIn(std::string_view environment) {
    constexpr std::string_view key = "PATH=";
    // Entries are compared from their start, so "MYPATH=/x" does not match, and the first match
    // wins. "PATH=" with nothing after it gives an empty string, which is distinct from the absent
    // value of an environment without PATH. The last entry may lack its NUL; it is then taken to
    // the end of the text.
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        if (entry.starts_with(key)) {
            return std::string(entry.substr(key.size()));
        }
        environment =
            end == std::string_view::npos ? std::string_view{} : environment.substr(end + 1);
    }
    return std::nullopt;
}

}  // namespace

// Takes the identity of the running file from the exe link first, then repeats the search the
// process's start would have made and accepts its result only if it is that same file. A word that
// leads elsewhere is an error, not a reason to fall back on the exe link.
util::Result<std::shared_ptr<const OpenedProgram>> LinuxProcessFacts::OpenOwnProgram(
    std::int32_t pid, const std::string& word) {
    auto dir = ProcessDir::Open(root, pid);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    // Checked after the directory is opened, so a process that is gone is reported as gone even
    // when word is empty too.
    if (word.empty()) {
        return util::Fail("its command line names no program", ENOENT);
    }
    // Following the exe link reaches the running file itself, even when its path has since been
    // removed or now names another file.
    struct stat exe {};
    if (::fstatat(dir->Fd(), "exe", &exe, 0) != 0) {
        return tl::unexpected(util::SystemError("checking", dir->Path() + "/exe", errno));
    }
    // A relative word, and a relative or empty PATH entry, meant the process's own directory.
    const UniqueFd cwd(RetryOnInterrupt(
        [&] { return ::openat(dir->Fd(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!cwd.Valid()) {
        return tl::unexpected(util::SystemError("opening", dir->Path() + "/cwd", errno));
    }
    std::optional<std::string> searchPath;
    // As with execvp, a word containing a slash is not searched for in PATH, so environ is not
    // read and need not be readable.
    if (word.find('/') == std::string::npos) {
        auto environment = dir->Read("environ");
        if (!environment) {
            return tl::unexpected(environment.error());
        }
        searchPath = searchPathIn(*environment);
    }
    // The walk of execvp: the first candidate that is an executable regular file is the one
    // that ran.
    for (const std::string& candidate : CandidatePaths(word, searchPath)) {
        UniqueFd fd(RetryOnInterrupt(
            [&] { return ::openat(cwd.Get(), candidate.c_str(), O_PATH | O_CLOEXEC); }));
        struct stat st {};
        // The descriptor is examined, not the path, so the file checked is the very one handed
        // back. Directories often carry execute bits and are ruled out by S_ISREG. With PATH
        // "/a:/b", an /a/tool of mode 0644 is passed over and an /b/tool of mode 0755 is the one
        // compared.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
            continue;
        }
        // The search ends at the first runnable candidate, match or not: a later one that matches
        // would not have been reached by the process's own search.
        if (st.st_dev != exe.st_dev || st.st_ino != exe.st_ino) {
            return util::Fail(
                fmt::format("{} is not the program the process runs", util::Quote(candidate)));
        }
        return std::make_shared<const LinuxOpenedProgram>(
            std::move(fd), ProgramFile{static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino)});
    }
    return util::Fail(
        fmt::format("{} leads to no program where the process looked", util::Quote(word)), ENOENT);
}

// Only missing lines count as 0; a status file that cannot be read is still an error. The file
// gives KiB, so 2048 there becomes 2097152 bytes.
util::Result<MemoryUsage> LinuxProcessFacts::Memory(std::int32_t pid) {
    return ProcessDir::Open(root, pid).and_then([](const ProcessDir& dir) {
        return dir.Status().map([](const StatusFields& status) {
            return MemoryUsage{status.ResidentKiB.value_or(0) * 1024,
                               status.VirtualKiB.value_or(0) * 1024};
        });
    });
}

util::Result<std::int32_t> LinuxProcessFacts::ThreadCount(std::int32_t pid) {
    auto read = readStatus(root, pid);
    if (!read) {
        return tl::unexpected(read.error());
    }
    const StatusFields& status = read->Status;
    // The range is checked before the cast, which could otherwise turn an odd number into a
    // believable count.
    if (!status.Threads || *status.Threads < 0 || *status.Threads > INT32_MAX) {
        return util::Fail(fmt::format("{}/status has no thread count", read->Dir.Path()));
    }
    return static_cast<std::int32_t>(*status.Threads);
}

// Uses the real id, so a set-user-ID program is listed under the user who started it.
util::Result<std::string> LinuxProcessFacts::Owner(std::int32_t pid) {
    auto read = readStatus(root, pid);
    if (!read) {
        return tl::unexpected(read.error());
    }
    const StatusFields& status = read->Status;
    if (!status.RealUid) {
        return util::Fail(fmt::format("{}/status has no user id", read->Dir.Path()));
    }
    return UserName(*status.RealUid);
}

// Together with the pid this tells a process from a later one that got the same pid. An ended
// process fails with ESRCH, and StartedNanos inherits that because it asks here first.
util::Result<std::uint64_t> LinuxProcessFacts::StartTime(std::int32_t pid) {
    auto dir = ProcessDir::Open(root, pid);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    auto stat = dir->Stat();
    if (!stat) {
        return tl::unexpected(stat.error());
    }
    // A zombie keeps its pid and start time until it is waited for, but the program is gone.
    if (stat->State == 'Z' || stat->State == 'X') {
        return util::Fail(fmt::format("process {} has ended", pid), ESRCH);
    }
    return stat->StartTicks;
}

util::Result<UserIdentity> LinuxProcessFacts::Identity(std::int32_t pid) {
    auto read = readStatus(root, pid);
    if (!read) {
        return tl::unexpected(read.error());
    }
    const StatusFields& status = read->Status;
    // No default is filled in for a missing line: an id of 0 would name root.
    if (!status.RealUid || !status.RealGid || !status.Groups) {
        return util::Fail(
            fmt::format("{}/status has no user, group or group list", read->Dir.Path()));
    }
    return UserIdentity{*status.RealUid, *status.RealGid, *status.Groups};
}

// Reads the stat file directly and not by way of StartTime, so a zombie still reports the time it
// used.
util::Result<std::chrono::nanoseconds> LinuxProcessFacts::CpuTime(std::int32_t pid) {
    auto stat =
        ProcessDir::Open(root, pid).and_then([](const ProcessDir& dir) { return dir.Stat(); });
    if (!stat) {
        return tl::unexpected(stat.error());
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const auto ticksPerSecond = static_cast<std::uint64_t>(hz > 0 ? hz : 100);
    // With 100 ticks a second, 12345 ticks split into 123 whole seconds and 45 ticks left over:
    // 123000000000 + 450000000 = 123450000000 ns. Multiplying first would leave 64 bits once ticks
    // pass about 18.4 billion.
    const std::uint64_t ticks = stat->UserTicks + stat->SystemTicks;
    constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
    // Split to keep the product in range for any tick count.
    const std::uint64_t nanos = ticks / ticksPerSecond * nanosPerSecond +
                                ticks % ticksPerSecond * nanosPerSecond / ticksPerSecond;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

util::Result<NamespaceFacts> LinuxProcessFacts::Namespaces(std::int32_t pid) {
    auto read = readStatus(root, pid);
    if (!read) {
        return tl::unexpected(read.error());
    }
    const StatusFields& status = read->Status;
    if (!status.NsPid) {
        return util::Fail(fmt::format("{}/status has no NSpid", read->Dir.Path()));
    }
    NamespaceFacts facts;
    facts.NsPid = *status.NsPid;
    // The namespace links of another user's process are hidden from anyone without the right to
    // trace it; the NSpid line is not.
    const auto samePid = read->Dir.SameFile("ns/pid", root + "/self/ns/pid");
    // Without a comparison the two pids decide: pid 4242 with namespace pid 7 counts as another
    // namespace, while 4242 with 4242 counts as the same.
    facts.OtherPidNamespace = samePid ? !*samePid : facts.NsPid != pid;
    const auto sameMount = read->Dir.SameFile("ns/mnt", root + "/self/ns/mnt");
    // Both parts are needed: the first asks whether the comparison worked, the second whether it
    // found a difference.
    facts.OtherMountNamespace = sameMount && !*sameMount;
    return facts;
}

// Adds the start in ticks since boot to the boot time in seconds since the epoch, giving
// nanoseconds since the epoch.
util::Result<std::int64_t> LinuxProcessFacts::StartedNanos(std::int32_t pid) {
    const auto ticks = StartTime(pid);
    if (!ticks) {
        return tl::unexpected(ticks.error());
    }
    // The boot time is kept in whole seconds, rounded down, so the start found here is never
    // later than the real one.
    const std::string statPath = root + "/stat";
    const UniqueFd statFile(
        RetryOnInterrupt([&] { return ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!statFile.Valid()) {
        return tl::unexpected(util::SystemError("reading", statPath, errno));
    }
    const auto stat = readToEnd(statFile, statPath);
    if (!stat) {
        return tl::unexpected(stat.error());
    }
    // Stays -1 when no btime line is found or its number cannot be parsed, and the check after the
    // loop turns that into an error instead of a start counted from 1970.
    std::int64_t bootSeconds = -1;
    for (const auto& line : util::Split(*stat, "\n")) {
        constexpr std::string_view key = "btime ";
        if (std::string_view(line).starts_with(key)) {
            const std::string_view digits = std::string_view(line).substr(key.size());
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), bootSeconds);
            if (error != std::errc()) {
                bootSeconds = -1;
            }
        }
    }
    if (bootSeconds < 0) {
        return util::Fail(fmt::format("{}/stat has no boot time", root));
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const auto ticksPerSecond = static_cast<std::int64_t>(hz > 0 ? hz : 100);
    constexpr std::int64_t nanosPerSecond = 1'000'000'000;
    const auto started = static_cast<std::int64_t>(*ticks);
    // With btime 1700000000 and 12345 ticks at 100 a second the result is 1700000123450000000. The
    // remainder is multiplied before it is divided; the other way round, the 45 leftover ticks
    // would become 0.
    return bootSeconds * nanosPerSecond + started / ticksPerSecond * nanosPerSecond +
           started % ticksPerSecond * nanosPerSecond / ticksPerSecond;
}

// Text made only of digits goes to the base class and is not looked up as a name here. The call is
// qualified because a plain UserId(user) would come back to this override without end.
util::Result<std::uint32_t> LinuxProcessFacts::UserId(const std::string& user) {
    if (allDigits(user)) {
        return ProcessFacts::UserId(user);
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found);
        // Grows the buffer by the same rule and to the same limit as UserName, but ends in an
        // error, since a name has no number to fall back on.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr) {
            return static_cast<std::uint32_t>(found->pw_uid);
        }
        // The name is the caller's text and may hold control characters, so it is quoted and
        // escaped before it goes into a message.
        return util::Fail(fmt::format("no user {}", util::EscapeControls(util::Quote(user))));
    }
}

util::Result<std::string> LinuxProcessFacts::CurrentUser() { return UserName(::getuid()); }

// Asks for the effective id, CurrentUser for the real one. In a set-user-ID root program started
// by an ordinary user, this is true while CurrentUser still names that user.
bool LinuxProcessFacts::Superuser() { return ::geteuid() == 0; }

}  // namespace trevlin::platform
