// The Linux files facility: exclusive creation on close-on-exec descriptors (shared with the
// daemonizer, which creates its pid and log files the same way), the install file operations
// through plain descriptors, and this machine's tree as a FileView.
#pragma once

#include <string>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/treeView.hpp"

namespace trevlin::platform {

class LinuxFiles final : public Files {
public:
    LinuxFiles();

    [[nodiscard]] util::Result<std::unique_ptr<OutputFile>> CreateNew(
        const std::string& path, unsigned permissions) override;
    [[nodiscard]] util::Result<void> CheckWritableDirectory(const std::string& path) override;
    [[nodiscard]] util::Result<std::uint64_t> FreeBytes(const std::string& path) override;
    [[nodiscard]] util::Result<std::unique_ptr<Directory>> OpenDirectory(
        const std::string& path) override;

    [[nodiscard]] util::Result<std::unique_ptr<OutputFile>> CreateUnique(
        std::string_view dir, std::string_view prefix) override;
    [[nodiscard]] util::Result<std::unique_ptr<OutputFile>> OpenForWriting(
        std::string_view path) override;
    [[nodiscard]] util::Result<std::unique_ptr<InputFile>> OpenForReading(
        std::string_view path) override;
    [[nodiscard]] util::Result<std::uint64_t> FileSize(std::string_view path) override;
    [[nodiscard]] util::Result<void> Rename(std::string_view from, std::string_view to) override;
    [[nodiscard]] util::Result<void> SetMode(std::string_view path, unsigned mode) override;
    [[nodiscard]] util::Result<void> Remove(std::string_view path) override;
    [[nodiscard]] std::string AbsoluteDir(const std::string& dir) const override;

    /// Paths are opened as given, relative ones from the working directory, links followed.
    [[nodiscard]] ListedNames MatchNames(const std::string& dir,
                                         std::string_view pattern) const override;
    [[nodiscard]] bool MayExist(const std::string& path) const override;
    [[nodiscard]] bool MayExistUnlinked(const std::string& path) const override;
    [[nodiscard]] util::Result<std::string> ReadFile(const std::string& path,
                                                     std::size_t maxBytes) const override;
    /// Walks the path (ReadWalked): Steps and LinkAt are filled.
    [[nodiscard]] util::Result<OwnedText> ReadOwnedFile(const std::string& path,
                                                        std::size_t maxBytes) const override;

private:
    TreeView tree;
};

/// Creates path as a new regular file (O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK, then checked with
/// fstat) opened with flags (O_WRONLY, O_APPEND, ...) and close-on-exec, in blocking mode once
/// created. Whatever already exists under the name, a dangling symbolic link included, fails with
/// EEXIST and is left untouched. The permission bits are those given, less the creation mask.
[[nodiscard]] util::Result<UniqueFd> CreateExclusive(const std::string& path, int flags,
                                                     unsigned permissions);

/// CreateExclusive for the entry name of the open directory dirFd; shown (in errors) as shownPath.
[[nodiscard]] util::Result<UniqueFd> CreateExclusiveAt(int dirFd, const std::string& name,
                                                       const std::string& shownPath, int flags,
                                                       unsigned permissions);

}  // namespace trevlin::platform
