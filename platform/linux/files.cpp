// Files on Linux: report files created exclusively and never opened through an existing name,
// the install operations through plain descriptors, and this machine's tree for discovery.
#include "platform/linux/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/linux/walkedRead.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

using util::Result;
using util::SystemError;

// Paths and entry names are turned into open descriptors, and each descriptor is handed to the
// object that owns it from then on. LinuxFiles is the entry point: it opens or creates by path and
// returns a LinuxOutputFile, a LinuxInputFile or a LinuxDirectory, and the directory in turn works
// relative to its own descriptor. Numbered creation, by path or inside a directory, ends in
// CreateExclusiveAt, whose EEXIST is the signal to try the next number. Output is used in the
// order Write, Sync, Close; closing leaves -1 behind, so a later write or sync fails. Failed
// system calls come back as a Result built from errno and the path.
EntryFacts factsOf(const struct stat& st) {
    return EntryFacts{S_ISREG(st.st_mode),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(st.st_uid),
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

/// Closes fd and reports the outcome. Linux releases the descriptor even when close fails, so it
/// is never closed a second time.
int closeOnce(UniqueFd& fd) {
    // Release sets the owner to -1 before close runs, so the destructor has nothing left to close.
    // With no descriptor held the answer is 0, which makes a second Close a success.
    const int raw = fd.Release();
    return raw < 0 ? 0 : ::close(raw);
}

// Owns the descriptor; the path serves Path() and the error messages and is not opened again.
// Destroying the object also closes the descriptor but drops the outcome, so a caller that must
// know whether closing worked has to call Close.
class LinuxOutputFile final : public OutputFile {
public:
    LinuxOutputFile(UniqueFd opened, std::string openedPath)
        : fd(std::move(opened)), path(std::move(openedPath)) {}
    const std::string& Path() const override { return path; }

    Result<void> Write(std::string_view data) override {
        // write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with
        // 4 taken, remove_prefix leaves 6 for the next round. Empty data makes no system call and
        // succeeds.
        while (!data.empty()) {
            const ssize_t n =
                RetryOnInterrupt([&] { return ::write(fd.Get(), data.data(), data.size()); });
            if (n < 0) {
                // Bytes accepted in earlier rounds stay in the file, so a failed Write can leave
                // part of data behind.
                return tl::unexpected(SystemError("writing", path, errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> Sync() override {
        // Must come before Close: afterwards the descriptor is -1 and fsync fails with EBADF.
        if (::fsync(fd.Get()) != 0) {
            return tl::unexpected(SystemError("syncing", path, errno));
        }
        return {};
    }
    Result<void> Close() override {
        if (closeOnce(fd) != 0) {
            return tl::unexpected(SystemError("closing", path, errno));
        }
        return {};
    }
    Result<EntryFacts> Facts() const override {
        struct stat st {};
        // Asks the descriptor, not the path, so the facts are those of the file being written even
        // if its name has since been moved or reused.
        if (::fstat(fd.Get(), &st) != 0) {
            return tl::unexpected(SystemError("checking", path, errno));
        }
        return factsOf(st);
    }

private:
    UniqueFd fd;
    std::string path;
};

// The reading counterpart of LinuxOutputFile, with the same ownership and closing rules. Read
// moves the descriptor's position, ReadAt does not.
class LinuxInputFile final : public InputFile {
public:
    LinuxInputFile(UniqueFd opened, std::string openedPath)
        : fd(std::move(opened)), path(std::move(openedPath)) {}
    // Makes one successful read, which may return fewer bytes than the buffer holds. For a
    // non-empty buffer 0 means the end of the file, so a caller that wants everything repeats
    // until it gets 0.
    Result<std::size_t> Read(std::span<char> buffer) override {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
        if (n < 0) {
            return tl::unexpected(SystemError("reading", path, errno));
        }
        return static_cast<std::size_t>(n);
    }
    Result<void> Close() override {
        if (closeOnce(fd) != 0) {
            return tl::unexpected(SystemError("closing", path, errno));
        }
        return {};
    }
    Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buffer) override {
        // pread takes its own offset and leaves the position used by Read alone, so the two can be
        // mixed. As with Read, the count may be short, and it is 0 at or past the end of a regular
        // file.
        const ssize_t n = RetryOnInterrupt([&] {
            return ::pread(fd.Get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        });
        if (n < 0) {
            return tl::unexpected(SystemError("reading", path, errno));
        }
        return static_cast<std::size_t>(n);
    }
    Result<EntryFacts> Facts() const override {
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            return tl::unexpected(SystemError("checking", path, errno));
        }
        return factsOf(st);
    }

private:
    UniqueFd fd;
    std::string path;
};

// This machine's tree: paths as the tool itself would open them.
UniqueFd openHere(const std::string& path, int flags) {
    // open gets no mode argument here, so flags must not contain O_CREAT. A failed open yields an
    // owner holding -1, with errno still telling why.
    return UniqueFd(RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
}

}  // namespace

// name is resolved from dirFd, or from the working directory when dirFd is AT_FDCWD; an absolute
// name ignores dirFd. Once the open has succeeded, an early return closes the descriptor through
// its owner but does not unlink the entry.
Result<UniqueFd> CreateExclusiveAt(int dirFd, const std::string& name, const std::string& shownPath,
                                   int flags, unsigned permissions) {
    // O_EXCL makes the kernel refuse any existing name without following it; O_NOFOLLOW and
    // O_NONBLOCK keep that true on a file system that would not honour O_EXCL, so a planted link
    // is never followed and a planted FIFO never blocks the open.
    UniqueFd fd(RetryOnInterrupt([&] {
        return ::openat(dirFd, name.c_str(),
                        flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(permissions));
    }));
    if (!fd.Valid()) {
        return tl::unexpected(SystemError("creating", shownPath, errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        // errno is read while the error is built, before fd's destructor calls close and could
        // change it.
        return tl::unexpected(SystemError("checking", shownPath, errno));
    }
    // Reported as EEXIST, like a name the kernel refuses, so the numbering loops treat it as taken
    // and go on to the next candidate.
    if (!S_ISREG(st.st_mode)) {
        return util::Fail(fmt::format("creating {} failed: not a regular file", shownPath), EEXIST);
    }
    // The descriptor may become a daemon's standard output, which its writers expect to block.
    const int status = ::fcntl(fd.Get(), F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
    // O_NONBLOCK is cleared. An O_APPEND passed in flags therefore survives.
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return tl::unexpected(SystemError("setting up", shownPath, errno));
    }
    return fd;
}

Result<UniqueFd> CreateExclusive(const std::string& path, int flags, unsigned permissions) {
    // AT_FDCWD gives path the meaning it has for plain open: relative paths start at the working
    // directory.
    return CreateExclusiveAt(AT_FDCWD, path, path, flags, permissions);
}

namespace {

/// The bytes of the file system behind fd (or path) that this process may still write: root may
/// also use the blocks a file system keeps back from other users.
std::uint64_t writableBytes(const struct statvfs& st) {
    // What df shows as available, for root too: the blocks a file system keeps back for root are
    // what lets the machine's services go on when the disk is full, and dumps must not eat them.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Entries are reached through the held descriptor, so work goes on in the same directory even when
// its path is renamed or replaced. The path is kept for messages, for naming the files handed out,
// and for CheckStillAtPath, which compares it with identity. Names are meant to be single entries,
// since O_NOFOLLOW covers just the last component of a path.
class LinuxDirectory final : public Directory {
public:
    LinuxDirectory(UniqueFd opened, std::string openedPath, struct stat facts)
        : fd(std::move(opened)), path(std::move(openedPath)), identity(facts) {}

    const std::string& Path() const override { return path; }

    Result<std::unique_ptr<OutputFile>> CreateNew(std::string_view name,
                                                  unsigned permissions) override {
        const std::string wanted(name);
        // Both bounds are included: a limit of 9 would give ten attempts, numbers 0 to 9. Creation
        // itself tests whether a name is free, so no separate check can go stale before the file
        // is made.
        for (int number = 0; number <= MaxNumberedNames; ++number) {
            std::string candidate = NumberedPath(wanted, number);
            std::string shown = path + "/" + candidate;
            auto created = CreateExclusiveAt(fd.Get(), candidate, shown, O_WRONLY, permissions);
            if (created) {
                return std::make_unique<LinuxOutputFile>(std::move(*created), std::move(shown));
            }
            // Just a taken name is worth another number; any other failure is returned at once
            // instead of being hidden behind the final EEXIST.
            if (created.error().Errno != EEXIST) {
                return tl::unexpected(created.error());
            }
        }
        return util::Fail(
            fmt::format("creating {}/{} failed: it and the next {} numbered names are taken", path,
                        wanted, MaxNumberedNames),
            EEXIST);
    }

    Result<void> CheckStillAtPath() const override {
        struct stat now {};
        // Device and inode are both compared because inode numbers are unique only within one file
        // system. stat follows links, so the path may lead here through one. A failing stat, for
        // instance when the path is gone, gives the same ESTALE answer as a different directory.
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev &&
            now.st_ino == identity.st_ino) {
            return {};
        }
        return util::Fail(fmt::format("the work directory {} was replaced", util::Quote(path)),
                          ESTALE);
    }

    Result<std::vector<std::string>> Names() const override {
        // A descriptor of its own: the directory stream takes it over and moves its position.
        const int copy = RetryOnInterrupt(
            [&] { return ::openat(fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (copy < 0) {
            return tl::unexpected(SystemError("listing", path, errno));
        }
        // On success the stream owns the descriptor and closes it. On failure it still belongs to
        // this method, which is why the branch below closes it by hand.
        OwnedDir stream(::fdopendir(copy));
        if (!stream) {
            // Saved first, since the close that follows may overwrite errno.
            const int err = errno;
            ::close(copy);
            return tl::unexpected(SystemError("listing", path, err));
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure. Clearing errno beforehand lets the
        // check after the loop tell the two apart, so a partly read listing is reported as an
        // error and not returned as complete.
        errno = 0;
        while (const dirent* entry = ::readdir(stream.get())) {
            const std::string_view entryName = entry->d_name;
            if (entryName != "." && entryName != "..") {
                names.emplace_back(entryName);
            }
        }
        if (errno != 0) {
            return tl::unexpected(SystemError("listing", path, errno));
        }
        return names;
    }

    Result<EntryFacts> Stat(std::string_view name) const override {
        const std::string entry(name);
        struct stat st {};
        // A symbolic link is described itself, not its target, so the regular-file fact is false
        // for it.
        if (::fstatat(fd.Get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return tl::unexpected(SystemError("checking", path + "/" + entry, errno));
        }
        return factsOf(st);
    }

    Result<void> Remove(std::string_view name) override {
        const std::string entry(name);
        // With flags 0 this removes a non-directory entry; a link is removed and its target stays.
        // A directory is refused.
        if (::unlinkat(fd.Get(), entry.c_str(), 0) != 0) {
            return tl::unexpected(SystemError("removing", path + "/" + entry, errno));
        }
        return {};
    }

    Result<std::uint64_t> FreeBytes() const override {
        struct statvfs st {};
        if (RetryOnInterrupt([&] { return ::fstatvfs(fd.Get(), &st); }) != 0) {
            return tl::unexpected(
                SystemError("measuring the free space of", util::Quote(path), errno));
        }
        // Available blocks times the fragment size: 1000 blocks of 4096 bytes give 4,096,000.
        return writableBytes(st);
    }

    // The descriptor is lent, not given: this object still closes it, so the caller must not, and
    // the number is good only while the object lives.
    int Handle() const override { return fd.Get(); }

    Result<std::unique_ptr<InputFile>> OpenForReading(std::string_view name) const override {
        const std::string entry(name);
        const std::string shown = path + "/" + entry;
        // No link is followed and a FIFO put under the name does not block the open; only a
        // regular file is then read.
        UniqueFd opened(RetryOnInterrupt([&] {
            return ::openat(fd.Get(), entry.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (!opened.Valid()) {
            return tl::unexpected(SystemError("opening", shown, errno));
        }
        struct stat st {};
        if (::fstat(opened.Get(), &st) != 0) {
            return tl::unexpected(SystemError("checking", shown, errno));
        }
        // Checked on the opened descriptor, so the file tested is the one later read, whatever
        // happens to the name in between.
        if (!S_ISREG(st.st_mode)) {
            return util::Fail(fmt::format("opening {} failed: not a regular file", shown));
        }
        // O_NONBLOCK stays set, which makes no difference to reads from a regular file, the one
        // kind that gets this far.
        return std::make_unique<LinuxInputFile>(std::move(opened), shown);
    }

    Result<std::unique_ptr<Directory>> OpenSubdirectory(std::string_view name,
                                                        bool create) override {
        const std::string entry(name);
        const std::string shown = path + "/" + entry;
        // An existing entry is no error here, whatever it is: the open below decides, and refuses
        // a link or anything that is not a directory. A directory made here and one found here
        // then pass the same checks.
        if (create && ::mkdirat(fd.Get(), entry.c_str(), 0700) != 0 && errno != EEXIST) {
            return tl::unexpected(SystemError("creating", shown, errno));
        }
        UniqueFd opened(RetryOnInterrupt([&] {
            return ::openat(fd.Get(), entry.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (!opened.Valid()) {
            return tl::unexpected(SystemError("opening", shown, errno));
        }
        struct stat st {};
        if (::fstat(opened.Get(), &st) != 0) {
            return tl::unexpected(SystemError("checking", shown, errno));
        }
        // The owner must be the effective user, and neither group nor others may have the write
        // bit: 0700 and 0755 pass, 0775 and 1777 fail. The facts come from the open descriptor, so
        // the directory judged is the one handed out.
        if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return util::Fail(fmt::format(
                "opening {} failed: it belongs to another user or others may write to it", shown));
        }
        return std::make_unique<LinuxDirectory>(std::move(opened), shown, st);
    }

private:
    UniqueFd fd;
    std::string path;
    // The facts taken when the directory was opened, never updated; CheckStillAtPath relies on
    // their device and inode.
    struct stat identity;
};

}  // namespace

// openHere becomes the way tree opens paths; the name matching, existence tests and bounded reads
// at the end go through tree.
LinuxFiles::LinuxFiles() : tree(openHere, "") {}

Result<std::unique_ptr<OutputFile>> LinuxFiles::CreateNew(const std::string& path,
                                                          unsigned permissions) {
    // The same search as LinuxDirectory::CreateNew, except that each attempt resolves the whole
    // path anew instead of starting from a held directory.
    for (int number = 0; number <= MaxNumberedNames; ++number) {
        std::string candidate = NumberedPath(path, number);
        auto created = CreateExclusive(candidate, O_WRONLY, permissions);
        if (created) {
            // The candidate moves into the file object, so Path() gives the name really created,
            // which may be a numbered one.
            return std::make_unique<LinuxOutputFile>(std::move(*created), std::move(candidate));
        }
        if (created.error().Errno != EEXIST) {
            return tl::unexpected(created.error());
        }
    }
    return util::Fail(fmt::format("creating {} failed: it and the next {} numbered names are taken",
                                  path, MaxNumberedNames),
                      EEXIST);
}

// Creates nothing, it only asks the kernel. A new entry needs both write and search permission on
// the directory, hence W_OK with X_OK. A success describes this moment, so a later creation still
// has to handle its own errors.
Result<void> LinuxFiles::CheckWritableDirectory(const std::string& path) {
    const std::string what = fmt::format("the work directory {}", util::Quote(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return tl::unexpected(SystemError("checking", what, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return util::Fail(fmt::format("checking {} failed: not a directory", what), ENOTDIR);
    }
    // The effective ids decide, as they do when the report is created; a read-only file system
    // answers EROFS even to root.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return tl::unexpected(SystemError("checking", what, errno));
    }
    return {};
}

Result<std::uint64_t> LinuxFiles::FreeBytes(const std::string& path) {
    struct statvfs st {};
    if (RetryOnInterrupt([&] { return ::statvfs(path.c_str(), &st); }) != 0) {
        return tl::unexpected(SystemError("measuring the free space of", util::Quote(path), errno));
    }
    return writableBytes(st);
}

Result<std::unique_ptr<Directory>> LinuxFiles::OpenDirectory(const std::string& path) {
    const std::string what = fmt::format("the work directory {}", util::Quote(path));
    UniqueFd fd(
        RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.Valid()) {
        return tl::unexpected(SystemError("opening", what, errno));
    }
    struct stat st {};
    // Taken from the descriptor and not from the path, so the identity kept belongs to the
    // directory actually held. Links in path are followed, as CheckStillAtPath does too.
    if (::fstat(fd.Get(), &st) != 0) {
        return tl::unexpected(SystemError("checking", what, errno));
    }
    return std::make_unique<LinuxDirectory>(std::move(fd), path, st);
}

Result<std::unique_ptr<OutputFile>> LinuxFiles::CreateUnique(std::string_view dir,
                                                             std::string_view prefix) {
    std::random_device seed;
    std::mt19937 random(seed());
    // Without arguments the range is the whole of std::uint32_t, 0 to 4294967295. The draw just
    // makes collisions rare; O_EXCL is what guarantees that the file is new.
    std::uniform_int_distribution<std::uint32_t> digits;
    // Another file of the same name only means another draw.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The number follows the prefix without padding or separator: "/tmp", "part-" and a draw
        // of 42 give "/tmp/part-42".
        std::string path = fmt::format("{}/{}{}", dir, prefix, digits(random));
        UniqueFd fd(RetryOnInterrupt(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
        if (fd.Valid()) {
            return std::make_unique<LinuxOutputFile>(std::move(fd), std::move(path));
        }
        // errno is still the one from open, since wrapping the result and testing it make no
        // system call. Errors such as a missing directory would meet each draw alike, so they end
        // the search.
        if (errno != EEXIST) {
            return tl::unexpected(SystemError("creating", path, errno));
        }
    }
    // Reached after 10000 taken names; no single path is to blame, so the message shows the
    // pattern with a star.
    return tl::unexpected(SystemError("creating", fmt::format("{}/{}*", dir, prefix), EEXIST));
}

// Unlike CreateNew, this accepts an existing file and follows links. O_TRUNC empties the file
// during the open, so its old content is gone even if nothing is written later. A new file gets
// 0666 less the creation mask.
Result<std::unique_ptr<OutputFile>> LinuxFiles::OpenForWriting(std::string_view path) {
    std::string p(path);
    UniqueFd fd(RetryOnInterrupt(
        [&] { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (!fd.Valid()) {
        return tl::unexpected(SystemError("opening", p, errno));
    }
    return std::make_unique<LinuxOutputFile>(std::move(fd), std::move(p));
}

// Follows links and takes whatever kind of file the path names, without the regular-file check
// made by LinuxDirectory::OpenForReading.
Result<std::unique_ptr<InputFile>> LinuxFiles::OpenForReading(std::string_view path) {
    std::string p(path);
    UniqueFd fd(RetryOnInterrupt([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.Valid()) {
        return tl::unexpected(SystemError("opening", p, errno));
    }
    return std::make_unique<LinuxInputFile>(std::move(fd), std::move(p));
}

Result<std::uint64_t> LinuxFiles::FileSize(std::string_view path) {
    std::string p(path);
    struct stat st {};
    // stat follows links, so for a link this is the size of the target.
    if (::stat(p.c_str(), &st) != 0) {
        return tl::unexpected(SystemError("reading the size of", p, errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> LinuxFiles::Rename(std::string_view from, std::string_view to) {
    std::string f(from);
    std::string t(to);
    // An existing file under the new name is replaced in one step. Both names must be on the same
    // file system; otherwise rename fails with EXDEV and nothing is copied.
    if (::rename(f.c_str(), t.c_str()) != 0) {
        // Saved before the message is formatted, since building the text may change errno.
        const int err = errno;
        return tl::unexpected(SystemError("renaming", fmt::format("{} to {}", f, t), err));
    }
    return {};
}

Result<void> LinuxFiles::SetMode(std::string_view path, unsigned mode) {
    std::string p(path);
    // chmod applies the mode as given, without the creation mask that trims the permissions of
    // newly created files. Links are followed.
    if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) {
        return tl::unexpected(SystemError("changing the mode of", p, errno));
    }
    return {};
}

Result<void> LinuxFiles::Remove(std::string_view path) {
    std::string p(path);
    // Removes the name: a link goes while its target stays, and an open descriptor keeps the file
    // usable until it is closed.
    if (::unlink(p.c_str()) != 0) {
        return tl::unexpected(SystemError("removing", p, errno));
    }
    return {};
}

// Has no way to report an error: an empty or absolute dir comes back unchanged, and so does a
// relative one when the working directory cannot be determined.
std::string LinuxFiles::AbsoluteDir(const std::string& dir) const {
    const std::filesystem::path path(dir);
    std::error_code error;
    if (dir.empty() || path.is_absolute()) {
        return dir;
    }
    // Not normalized: a ".." after a symbolic link must still be resolved by the system.
    std::string absolute = std::filesystem::absolute(path, error).string();
    if (error) {
        return dir;
    }
    if (absolute.ends_with("/.")) {
        absolute.resize(absolute.size() - 2);
    }
    // Trailing slashes are dropped, so "logs//" seen from /work becomes "/work/logs". The size
    // test keeps a lone "/" from being emptied.
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    return absolute;
}

ListedNames LinuxFiles::MatchNames(const std::string& dir, std::string_view pattern) const {
    return tree.MatchNames(dir, pattern);
}

bool LinuxFiles::MayExist(const std::string& path) const { return tree.MayExist(path); }

bool LinuxFiles::MayExistUnlinked(const std::string& path) const {
    return tree.MayExistUnlinked(path);
}

Result<std::string> LinuxFiles::ReadFile(const std::string& path, std::size_t maxBytes) const {
    return tree.ReadFile(path, maxBytes);
}

Result<OwnedText> LinuxFiles::ReadOwnedFile(const std::string& path, std::size_t maxBytes) const {
    // Goes through ReadWalked with tree as the view, where ReadFile asks tree directly, because
    // the result must also describe the path that was walked.
    return ReadWalked(path, maxBytes, tree);
}

}  // namespace trevlin::platform
