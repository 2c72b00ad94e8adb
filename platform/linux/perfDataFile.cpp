// Finding and reading a Java runtime's performance-data file through the runtime's own root
// directory. The file and the directories on the way belong to another user, so each step opens
// one name relative to the previous descriptor, follows no symbolic link and checks the owner on
// the opened descriptor itself.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/checkedOpen.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/procParse.hpp"
#include "platform/linux/processFacts.hpp"

namespace trevlin::platform {
namespace {

// The runtime maps a file of a few dozen KiB; its size can be raised, but not this far.
constexpr off_t maxPerfDataBytes = off_t{8} << 20;
constexpr std::string_view dirPrefix = "hsperfdata_";
constexpr std::size_t maxStatusBytes = 64 << 10;

UniqueFd openAt(int dir, const char* name, int flags) {
    return UniqueFd(RetryOnInterrupt([&] { return ::openat(dir, name, flags | O_CLOEXEC); }));
}

util::Result<std::string> readStatus(int procDir, const std::string& label) {
    const UniqueFd file = openAt(procDir, "status", O_RDONLY);
    if (!file.Valid()) {
        return tl::unexpected(util::SystemError("reading", label, errno));
    }
    std::string text;
    char buf[4096];
    while (text.size() < maxStatusBytes) {
        const auto n = RetryOnInterrupt([&] { return ::read(file.Get(), buf, sizeof buf); });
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

// A name from a directory others write to goes into messages only when it is plain text.
bool printable(std::string_view name) {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

class LinuxPerfDataFile final : public PerfDataFile {
public:
    LinuxPerfDataFile(UniqueFd pidFd, UniqueFd fileFd, std::size_t size, std::string where)
        : process(std::move(pidFd)), file(std::move(fileFd)), path(std::move(where)) {
        buffer.resize(size);
    }

    util::Result<std::string_view> Read() override {
        // The pid descriptor turns readable once the process has ended; a file left behind by a
        // killed runtime must not go on answering for it.
        pollfd p{process.Get(), POLLIN, 0};
        const int ready = RetryOnInterrupt([&] { return ::poll(&p, 1, 0); });
        if (ready < 0) {
            return tl::unexpected(util::SystemError("watching the process of", path, errno));
        }
        if (ready > 0) {
            return util::Fail(fmt::format("reading {} failed: the process has ended", path));
        }
        std::size_t got = 0;
        while (got < buffer.size()) {
            const auto n = RetryOnInterrupt([&] {
                return ::pread(file.Get(), buffer.data() + got, buffer.size() - got,
                               static_cast<off_t>(got));
            });
            if (n < 0) {
                return tl::unexpected(util::SystemError("reading", path, errno));
            }
            if (n == 0) {
                break;  // cut short by its owner: the parser sees only what is there
            }
            got += static_cast<std::size_t>(n);
        }
        return std::string_view(buffer.data(), got);
    }

    const std::string& Path() const override { return path; }

private:
    UniqueFd process;
    UniqueFd file;
    std::string path;
    std::string buffer;
};

// Opens the file `nspid` in the directory `name` under tmp, when both belong to uid. Both belong
// to the runtime's user, who may put anything under either name: neither is opened for reading
// before fstat has said what it is.
util::Result<std::pair<UniqueFd, std::size_t>> openInDir(int tmp, const std::string& name,
                                                         const std::string& nspid,
                                                         std::uint32_t uid,
                                                         const std::string& label) {
    struct stat st {};
    auto opened = OpenChecked(tmp, name, true, OpenedKind::Directory, label, &st);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    const UniqueFd dir = std::move(*opened);
    if (st.st_uid != uid) {
        return util::Fail(fmt::format("{} belongs to user id {}, not {}", label, st.st_uid, uid));
    }
    const std::string fileLabel = label + "/" + nspid;
    auto reopened = OpenChecked(dir.Get(), nspid, true, OpenedKind::RegularFile, fileLabel, &st);
    if (!reopened) {
        return tl::unexpected(reopened.error());
    }
    UniqueFd file = std::move(*reopened);
    if (st.st_uid != uid) {
        return util::Fail(
            fmt::format("{} belongs to user id {}, not {}", fileLabel, st.st_uid, uid));
    }
    if (st.st_size < 32 || st.st_size > maxPerfDataBytes) {
        return util::Fail(
            fmt::format("{} has an unlikely size of {} bytes", fileLabel, st.st_size));
    }
    return std::pair{std::move(file), static_cast<std::size_t>(st.st_size)};
}

}  // namespace

util::Result<std::unique_ptr<PerfDataFile>> LinuxProcessFacts::OpenPerfData(std::int32_t pid) {
    const std::string procPath = fmt::format("{}/{}", root, pid);
    if (pid <= 0) {
        return tl::unexpected(util::SystemError("opening", procPath, ENOENT));
    }
    const UniqueFd procDir = UniqueFd(RetryOnInterrupt(
        [&] { return ::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!procDir.Valid()) {
        return tl::unexpected(util::SystemError("opening", procPath, errno));
    }
    // A pid descriptor is close-on-exec from the start. It is taken after the directory and the
    // status is read after both: when that read works, the directory's process was alive all along,
    // so both name one process.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.Valid()) {
        return tl::unexpected(util::SystemError("watching", procPath, errno));
    }
    const auto text = readStatus(procDir.Get(), procPath + "/status");
    if (!text) {
        return tl::unexpected(text.error());
    }
    const StatusFields status = ParseStatus(*text);
    if (!status.EffectiveUid || !status.NsPid) {
        return util::Fail(fmt::format("{}/status has no user id or NSpid", procPath));
    }
    const std::uint32_t uid = *status.EffectiveUid;
    const std::string nspid = std::to_string(*status.NsPid);

    // The root link is the kernel's own way into the process's view; it has to be followed.
    const UniqueFd rootDir = openAt(procDir.Get(), "root", O_PATH | O_DIRECTORY);
    if (!rootDir.Valid()) {
        return tl::unexpected(util::SystemError("opening", procPath + "/root", errno));
    }
    const std::string tmpPath = procPath + "/root/tmp";
    const UniqueFd tmp = openAt(rootDir.Get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!tmp.Valid()) {
        return tl::unexpected(util::SystemError("opening", tmpPath, errno));
    }

    // The directory is named after the user as the runtime sees it. Outside a container that
    // is this machine's name for the uid; inside one the name may be unknown here, so every
    // hsperfdata_ directory of that uid is tried next.
    const std::string named = std::string(dirPrefix) + UserName(uid);
    auto found = openInDir(tmp.Get(), named, nspid, uid, tmpPath + "/" + named);
    std::string dirName = named;
    if (!found) {
        const util::Error first = found.error();
        UniqueFd listing = openAt(tmp.Get(), ".", O_RDONLY | O_DIRECTORY);
        OwnedDir dir(listing.Valid() ? ::fdopendir(listing.Get()) : nullptr);
        if (dir) {
            static_cast<void>(listing.Release());  // the DIR owns it now
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name = entry->d_name;
                if (!name.starts_with(dirPrefix) || name == named || !printable(name)) {
                    continue;
                }
                auto other = openInDir(tmp.Get(), std::string(name), nspid, uid,
                                       tmpPath + "/" + std::string(name));
                if (other) {
                    found = std::move(other);
                    dirName = name;
                    break;
                }
            }
        }
        if (!found) {
            return tl::unexpected(first);
        }
    }
    auto& [file, size] = *found;
    return std::make_unique<LinuxPerfDataFile>(std::move(process), std::move(file), size,
                                               fmt::format("{}/{}/{}", tmpPath, dirName, nspid));
}

}  // namespace trevlin::platform
