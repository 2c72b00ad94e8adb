// Writing files: what the action needs to put a report file into the working directory, and the
// checks of that directory made before a watch starts and before each action.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::platform {

/// A file open for writing. The destructor closes it if Close was not called, ignoring errors.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    /// Writes all of bytes at the current position, or fails naming the path and the reason.
    [[nodiscard]] virtual util::Result<void> Write(std::string_view bytes) = 0;
    /// Closes the file, ignoring errors; later calls do nothing.
    virtual void Close() = 0;
};

/// A file that was just created, and the path it was created under.
struct CreatedFile {
    std::unique_ptr<WritableFile> File;
    std::string Path;
};

/// How many numbered names CreateNew tries after the wanted one before it gives up.
constexpr int MaxNumberedNames = 1000;

/// Returns path with "-<number>" inserted before the extension of its last component
/// ("d/report.txt" and 2 give "d/report-2.txt"; a name without an extension gets it at the end).
/// Number 0 gives path unchanged.
[[nodiscard]] std::string NumberedPath(std::string_view path, int number);

class Files {
public:
    virtual ~Files() = default;
    /// Creates a new regular file for writing only: path itself when that name is free, else the
    /// first free of NumberedPath(path, 1), NumberedPath(path, 2), ... up to MaxNumberedNames.
    /// Never opens what already exists under a name (a file, a symbolic link, a FIFO, a device),
    /// and never blocks. The file gets the given permission bits, less the process's creation
    /// mask. Fails, naming the path and the reason, when the directory cannot take a new file or
    /// every name is taken.
    [[nodiscard]] virtual util::Result<CreatedFile> CreateNew(const std::string& path,
                                                              unsigned permissions) = 0;
    /// Succeeds when path is an existing directory in which this process (with its effective
    /// ids) may create files; otherwise fails naming the directory and the reason (it does not
    /// exist, is no directory, is not writable, is on a read-only file system).
    [[nodiscard]] virtual util::Result<void> CheckWritableDirectory(const std::string& path) = 0;
    /// Returns the bytes that this process may still write to the file system holding path:
    /// everything free for root, what is free for unprivileged users otherwise.
    [[nodiscard]] virtual util::Result<std::uint64_t> FreeBytes(const std::string& path) = 0;
};

}  // namespace trevlin::platform
