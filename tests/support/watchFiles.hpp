// What the end-to-end watch tests look at and set up on disk: the report files of a watch, small
// executable scripts, counts in a log, and a small file system of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempDir.hpp"
#include "util/result.hpp"

namespace trevlin::test {

/// Returns the paths of the report files of pid in dir, in name order (which is occurrence order);
/// empty when dir cannot be read.
[[nodiscard]] std::vector<std::string> ReportsOf(const std::string& dir, std::int32_t pid);

/// Polls until dir holds at least n reports of pid, or a generous deadline passes; returns whether
/// they are there.
bool WaitForReports(const std::string& dir, std::int32_t pid, std::size_t n);

/// Returns how often what occurs in text.
[[nodiscard]] std::size_t CountOf(const std::string& text, const std::string& what);

/// Writes a /bin/sh script called name into dir, executable by its owner only; returns its path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body);

/// A small file system mounted on a directory, in a mount namespace private to the calling
/// thread (made the first time; children started from that thread see it). Unmounted when the
/// guard goes.
class SmallFileSystem {
public:
    /// Mounts a tmpfs of sizeKiB on path, which must exist, read-only when asked. Fails when no
    /// private mount namespace can be made here (it needs root): the caller skips then.
    [[nodiscard]] static util::Result<std::unique_ptr<SmallFileSystem>> Mount(
        const std::string& path, unsigned sizeKiB, bool readOnly = false);
    /// Mounts an ext2 file system of sizeKiB, made in the file image through a loop device, on
    /// path, with reservedPercent of its blocks kept back for root (what df leaves out of
    /// "Available"). Fails when it cannot (no root, no loop device, no mke2fs): the caller skips.
    [[nodiscard]] static util::Result<std::unique_ptr<SmallFileSystem>> MountWithReserve(
        const std::string& path, const std::string& image, unsigned sizeKiB,
        unsigned reservedPercent);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

private:
    explicit SmallFileSystem(std::string mounted) : path(std::move(mounted)) {}
    std::string path;
};

}  // namespace trevlin::test
