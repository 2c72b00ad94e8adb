// Report files, scripts and small file systems for the end-to-end watch tests.
#include "tests/support/watchFiles.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tests/support/runProgram.hpp"

namespace trevlin::test {

namespace fs = std::filesystem;

std::vector<std::string> ReportsOf(const std::string& dir, std::int32_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    // The underscore after the number ends the pid, so a search for pid 12 does not pick up
    // "watch_pid123_" files.
    const std::string prefix = "watch_pid" + std::to_string(pid) + "_";
    // With the error_code constructor a directory that cannot be opened yields the end iterator,
    // so the loop is skipped and the list stays empty.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with("UTC.txt")) {
            names.push_back(entry.path().string());
        }
    }
    // Directory iteration has no defined order. All paths start with the same dir, so sorting them
    // whole sorts by file name.
    std::sort(names.begin(), names.end());
    return names;
}

bool WaitForReports(const std::string& dir, std::int32_t pid, std::size_t n) {
    // The steady clock keeps the deadline unaffected by changes of the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The count is taken before the deadline is looked at, so n = 0 succeeds at once and reports
    // that arrive during the last sleep still count.
    while (ReportsOf(dir, pid).size() < n) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after the start of each match, so overlapping matches
    // count: "aa" occurs three times in "aaaa". An empty what matches at every position including
    // the end, three times in "ab".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.WriteFile(name, "#!/bin/sh\n" + body);
    // Replaces the whole mode with 0700, since a newly written file has no execute permission.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

namespace {

/// Makes the calling thread's mount namespace private, once; returns the reason when it cannot.
util::Result<void> privateMountNamespace() {
    // The initializer runs once for the process and keeps its errno, or 0 on success, so later
    // calls give the same answer without another unshare.
    static const int privateNamespace = [] {
        // The order matters: unshare first gives the thread its own copy of the mount table, then
        // the recursive MS_PRIVATE stops mounts in that copy from spreading to the original one.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return errno;
        }
        return 0;
    }();
    if (privateNamespace != 0) {
        return util::Fail(fmt::format("no private mount namespace here (needs root): {}",
                                      util::ErrnoText(privateNamespace)));
    }
    return {};
}

}  // namespace

util::Result<std::unique_ptr<SmallFileSystem>> SmallFileSystem::Mount(const std::string& path,
                                                                      unsigned sizeKiB,
                                                                      bool readOnly) {
    // This must succeed before anything is mounted, or the mount would show up in the namespace of
    // the whole system.
    if (auto isolated = privateMountNamespace(); !isolated) {
        return tl::unexpected(isolated.error());
    }
    const std::string options = fmt::format("size={}k,mode=0700", sizeKiB);
    if (::mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
        return util::Fail(
            fmt::format("mounting a tmpfs on {} failed: {}", path, util::ErrnoText(errno)));
    }
    // The guard is made only once the mount has succeeded, so its destructor has something to
    // unmount. The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(path));
}

util::Result<std::unique_ptr<SmallFileSystem>> SmallFileSystem::MountWithReserve(
    const std::string& path, const std::string& image, unsigned sizeKiB, unsigned reservedPercent) {
    if (auto isolated = privateMountNamespace(); !isolated) {
        return tl::unexpected(isolated.error());
    }
    std::error_code ec;
    // A leftover image is removed so that mke2fs starts from nothing; a missing one is no error.
    fs::remove(image, ec);
    const std::string size = fmt::format("{}k", sizeKiB);
    // -F lets mke2fs work on a plain file instead of a block device, and -m sets the share of
    // blocks reserved for root.
    const RunResult made = RunProgram(
        "mke2fs", {"-q", "-F", "-t", "ext2", "-m", std::to_string(reservedPercent), image, size});
    if (made.ExitStatus != 0) {
        return util::Fail(fmt::format("mke2fs {} failed: {}{}", image, made.Out, made.Err));
    }
    // mount sets the loop device up to be released when the file system is unmounted.
    const RunResult mounted = RunProgram("mount", {"-o", "loop", image, path});
    if (mounted.ExitStatus != 0) {
        return util::Fail(
            fmt::format("mounting {} on {} failed: {}{}", image, path, mounted.Out, mounted.Err));
    }
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(path));
}

// MNT_DETACH takes the file system out of the tree even while files on it are open; the kernel
// finishes the unmount when the last use ends. The path is looked up in the namespace of the
// destroying thread, so destroy the guard where the mount was made.
SmallFileSystem::~SmallFileSystem() { ::umount2(path.c_str(), MNT_DETACH); }

}  // namespace trevlin::test
