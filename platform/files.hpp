// The file system as this tool uses it: report files in the work directory and the checks of that
// directory, the file operations that installing a new build needs, and the read-only questions
// discovery asks about this machine's own tree. The Linux implementation lives in platform/linux;
// tests may wrap it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"
#include "util/result.hpp"

namespace trevlin::platform {

/// What Directory::Stat tells about an entry.
struct EntryFacts {
    bool RegularFile = false;
    std::uint64_t Size = 0;
    /// The last modification, in seconds since the epoch.
    std::int64_t ModifiedSeconds = 0;
    /// The owner's user id.
    std::uint32_t Owner = 0;
    /// The file's identity: another file put under the same name has another.
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
};

/// A file open for writing. The destructor closes it if Close was not called and drops that
/// close's error; call Close to learn it.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    /// Returns the path the file was opened or created under.
    [[nodiscard]] virtual const std::string& Path() const = 0;
    /// Writes all of data at the current position, or fails naming the path and the reason.
    [[nodiscard]] virtual util::Result<void> Write(std::string_view data) = 0;
    /// Flushes the written data to stable storage.
    [[nodiscard]] virtual util::Result<void> Sync() = 0;
    /// Closes the file. Fails, naming the path and the reason, when the system reports an error
    /// at closing (a write it had deferred, on a network or full file system, may fail only
    /// here); the file is closed either way. Later calls do nothing and succeed.
    [[nodiscard]] virtual util::Result<void> Close() = 0;
    /// Returns the facts of the open file (before Close). By default they are not known.
    [[nodiscard]] virtual util::Result<EntryFacts> Facts() const {
        return util::Fail("the facts of " + Path() + " are not known");
    }
};

/// A file open for reading; closed like OutputFile.
class InputFile {
public:
    virtual ~InputFile() = default;
    /// Reads up to buffer.size() bytes; returns 0 at the end of the file.
    [[nodiscard]] virtual util::Result<std::size_t> Read(std::span<char> buffer) = 0;
    [[nodiscard]] virtual util::Result<void> Close() = 0;
    /// Reads up to buffer.size() bytes from offset, leaving the position of Read alone; returns 0
    /// at the end of the file. By default the file cannot be read at an offset.
    [[nodiscard]] virtual util::Result<std::size_t> ReadAt(std::uint64_t offset,
                                                           std::span<char> buffer) {
        (void)offset;
        (void)buffer;
        return util::Fail("reading at an offset is not supported");
    }
    /// Returns the facts of the open file. By default they are not known.
    [[nodiscard]] virtual util::Result<EntryFacts> Facts() const {
        return util::Fail("the facts of the file are not known");
    }
};

/// How many numbered names CreateNew tries after the wanted one before it gives up.
constexpr int MaxNumberedNames = 1000;

/// Returns path with "-<number>" inserted before the extension of its last component
/// ("d/report.txt" and 2 give "d/report-2.txt"; a name without an extension gets it at the end).
/// Number 0 gives path unchanged.
[[nodiscard]] std::string NumberedPath(std::string_view path, int number);

/// A directory opened once and kept open: files are created, looked at and removed through this
/// handle, so renaming the directory or putting something else under its path afterwards does
/// not move them elsewhere. Names are single entries of the directory (no "/"); an entry that is
/// a symbolic link is never followed. The handle closes when the object goes.
class Directory {
public:
    virtual ~Directory() = default;
    /// Returns the path the directory was opened under.
    [[nodiscard]] virtual const std::string& Path() const = 0;
    /// Creates a new regular file as Files::CreateNew does, in this directory: name itself or the
    /// first free numbered name; the file's Path is Path() + "/" + the name taken.
    [[nodiscard]] virtual util::Result<std::unique_ptr<OutputFile>> CreateNew(
        std::string_view name, unsigned permissions) = 0;
    /// Succeeds when Path() still leads to this very directory (same device and inode); fails
    /// saying that the work directory was replaced when it leads elsewhere or nowhere.
    [[nodiscard]] virtual util::Result<void> CheckStillAtPath() const = 0;
    /// Returns the names of the directory's entries ("." and ".." left out), in no set order.
    [[nodiscard]] virtual util::Result<std::vector<std::string>> Names() const = 0;
    /// Returns the facts of the entry name, not following a symbolic link.
    [[nodiscard]] virtual util::Result<EntryFacts> Stat(std::string_view name) const = 0;
    /// Removes the entry name (not a directory).
    [[nodiscard]] virtual util::Result<void> Remove(std::string_view name) = 0;
    /// Returns the bytes available on the directory's file system, as df shows them.
    [[nodiscard]] virtual util::Result<std::uint64_t> FreeBytes() const = 0;
    /// The platform's handle of the open directory, for other platform facilities (the
    /// daemonizer creates its files through it); valid while the object lives.
    [[nodiscard]] virtual int Handle() const = 0;

    /// Opens the regular file name for reading, never through a symbolic link and without
    /// blocking on a FIFO; fails for anything but a regular file. By default it cannot.
    [[nodiscard]] virtual util::Result<std::unique_ptr<InputFile>> OpenForReading(
        std::string_view name) const {
        return util::Fail(fmt::format("opening {}/{} for reading is not supported", Path(), name));
    }
    /// Opens the subdirectory name, creating it first with mode 0700 when create is set and it
    /// is missing. Fails when it is a symbolic link or no directory, or (as a guard against one
    /// planted by another user) when it belongs to another user or others may write to it. By
    /// default it cannot.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Directory>> OpenSubdirectory(
        std::string_view name, bool create) {
        (void)create;
        return util::Fail(fmt::format("opening {}/{} is not supported", Path(), name));
    }
};

/// This machine's file system, as this tool (with its effective ids) sees it. Every call blocks
/// briefly on the file system; errors name the operation, the object and the system's reason. As
/// a FileView it answers for this machine's own tree, paths taken as they are.
class Files : public FileView {
public:
    /// Creates a new regular file for writing only: path itself when that name is free, else the
    /// first free of NumberedPath(path, 1), NumberedPath(path, 2), ... up to MaxNumberedNames;
    /// the file's Path tells which. Never opens what already exists under a name (a file, a
    /// symbolic link, a FIFO, a device), and never blocks. The file gets the given permission
    /// bits, less the process's creation mask. Fails, naming the path and the reason, when the
    /// directory cannot take a new file or every name is taken.
    [[nodiscard]] virtual util::Result<std::unique_ptr<OutputFile>> CreateNew(
        const std::string& path, unsigned permissions) = 0;
    /// Succeeds when path is an existing directory in which this process (with its effective
    /// ids) may create files; otherwise fails naming the directory and the reason (it does not
    /// exist, is no directory, is not writable, is on a read-only file system).
    [[nodiscard]] virtual util::Result<void> CheckWritableDirectory(const std::string& path) = 0;
    /// Opens the directory at path (links followed) and keeps it open. Fails, naming the path and
    /// the reason, when it cannot be opened or is no directory.
    [[nodiscard]] virtual util::Result<std::unique_ptr<Directory>> OpenDirectory(
        const std::string& path) = 0;
    /// Returns the bytes available on the file system holding path, as df shows them: the free
    /// blocks less those kept back for root, also when this process runs as root.
    [[nodiscard]] virtual util::Result<std::uint64_t> FreeBytes(const std::string& path) = 0;

    /// Creates a new file in dir whose name is prefix followed by random digits. It is created
    /// exclusively (never an existing file) with permission bits 0600.
    [[nodiscard]] virtual util::Result<std::unique_ptr<OutputFile>> CreateUnique(
        std::string_view dir, std::string_view prefix) = 0;
    /// Opens path for writing, creating it with permission bits 0666 (less the creation mask)
    /// when missing and cutting it to length zero.
    [[nodiscard]] virtual util::Result<std::unique_ptr<OutputFile>> OpenForWriting(
        std::string_view path) = 0;
    [[nodiscard]] virtual util::Result<std::unique_ptr<InputFile>> OpenForReading(
        std::string_view path) = 0;
    /// Returns the size in bytes of the file at path (following symbolic links).
    [[nodiscard]] virtual util::Result<std::uint64_t> FileSize(std::string_view path) = 0;
    /// Renames from to to in one step, replacing a file named to.
    [[nodiscard]] virtual util::Result<void> Rename(std::string_view from, std::string_view to) = 0;
    /// Sets the permission bits of path, e.g. 0755.
    [[nodiscard]] virtual util::Result<void> SetMode(std::string_view path, unsigned mode) = 0;
    [[nodiscard]] virtual util::Result<void> Remove(std::string_view path) = 0;
    /// Returns dir as an absolute path against the current directory (without a trailing "/." or
    /// "/"), or dir itself when it already is one, is empty or cannot be resolved. Not
    /// normalized: a ".." after a symbolic link is left for the system to resolve.
    [[nodiscard]] virtual std::string AbsoluteDir(const std::string& dir) const = 0;
};

}  // namespace trevlin::platform
