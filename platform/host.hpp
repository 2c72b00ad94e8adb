// Facts about the machine and the running executable, and the file operations that installing a
// new build of the tool needs. The update check and the installer use it; the Linux
// implementation lives in platform/linux, tests may use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::platform {

/// The four operating-system facts the update check reports, in the order it joins them.
struct OSFacts {
    std::string Name;           ///< operating-system name: "linux"
    std::string Platform;       ///< distribution id ("debian", "ubuntu", ...), "unknown" if none
    std::string KernelName;     ///< kernel name as uname reports it: "Linux"
    std::string KernelVersion;  ///< kernel release as uname reports it: "6.1.0-18-amd64"
};

/// A file open for writing. The destructor closes it if Close was not called and drops that
/// close's error; call Close to learn it.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    [[nodiscard]] virtual const std::string& Path() const = 0;
    /// Writes all of data or fails.
    [[nodiscard]] virtual util::Result<void> Write(std::string_view data) = 0;
    /// Flushes the written data to stable storage.
    [[nodiscard]] virtual util::Result<void> Sync() = 0;
    [[nodiscard]] virtual util::Result<void> Close() = 0;
};

/// A file open for reading; closed like OutputFile.
class InputFile {
public:
    virtual ~InputFile() = default;
    /// Reads up to buffer.size() bytes; returns 0 at the end of the file.
    [[nodiscard]] virtual util::Result<std::size_t> Read(std::span<char> buffer) = 0;
    [[nodiscard]] virtual util::Result<void> Close() = 0;
};

/// Machine facts and file operations. Every call blocks briefly on small kernel files or on the
/// file system; errors name the operation, the object and the system's reason.
class Host {
public:
    virtual ~Host() = default;

    [[nodiscard]] virtual util::Result<std::string> HostName() = 0;
    [[nodiscard]] virtual util::Result<OSFacts> OperatingSystem() = 0;
    /// Returns the number of logical processors this process may run on (at least 1).
    [[nodiscard]] virtual std::int64_t ProcessorCount() = 0;
    /// Returns the machine's physical memory in bytes.
    [[nodiscard]] virtual util::Result<std::uint64_t> TotalMemoryBytes() = 0;
    /// Returns the full path of the running executable.
    [[nodiscard]] virtual util::Result<std::string> ExecutablePath() = 0;

    /// Returns the directory for temporary files: $TMPDIR when set, else /tmp.
    [[nodiscard]] virtual std::string TempDir() = 0;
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
};

}  // namespace trevlin::platform
