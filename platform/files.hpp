// Writing files: what the action needs to put a report file into the working directory.
#pragma once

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

class Files {
public:
    virtual ~Files() = default;
    /// Opens path for writing only. A missing file is created with the given permission bits (the
    /// process's creation mask still applies); an existing one is emptied first and keeps its own
    /// permissions. Fails, naming the path and the reason, when the file cannot be opened.
    [[nodiscard]] virtual util::Result<std::unique_ptr<WritableFile>> OpenTruncated(
        const std::string& path, unsigned permissions) = 0;
};

}  // namespace trevlin::platform
