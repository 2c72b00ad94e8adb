// The component-by-component walk behind ReadWalked.
#include "platform/linux/walkedRead.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/linux/checkedOpen.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Reads a file by opening its path one component at a time from "/", noting the owner and write
// bits of the directories passed. ReadWalked keeps dir on the directory reached and opens the next
// name relative to it without following links, so a recorded step describes the same directory the
// walk continues from. At the first link the walk stops and the TreeView reads the whole path,
// with the steps so far attached; without a link, the last component is reopened and read here.
PathStep stepOf(std::string path, const struct stat& st) {
    return PathStep{std::move(path), static_cast<std::uint32_t>(st.st_uid),
                    (st.st_mode & (S_IWGRP | S_IWOTH)) != 0, (st.st_mode & S_ISVTX) != 0};
}

/// The path made absolute against the working directory, as the walk starts from "/".
util::Result<std::string> absolute(const std::string& path) {
    if (path.starts_with('/')) {
        return path;
    }
    std::vector<char> buffer(4096);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return tl::unexpected(util::SystemError("reading", "the working directory", errno));
    }
    // In "/" this gives a doubled slash, which is harmless because ReadWalked drops empty pieces.
    return std::string(buffer.data()) + "/" + path;
}

}  // namespace

util::Result<OwnedText> ReadWalked(const std::string& path, std::size_t maxBytes,
                                   const TreeView& linked) {
    const std::string shown = util::EscapeControls(path);
    auto full = absolute(path);
    if (!full) {
        return tl::unexpected(full.error());
    }
    std::vector<std::string> components;
    for (const auto& piece : util::Split(*full, "/")) {
        // ".." is kept and opened like a name: for "/a/../b" the steps are "/", "/a" and "/a/..".
        if (!piece.empty() && piece != ".") {
            components.emplace_back(piece);
        }
    }
    if (components.empty()) {
        return util::Fail(fmt::format("reading {} failed: no regular file", shown));
    }
    UniqueFd dir(RetryOnInterrupt([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st {};
    if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0) {
        return tl::unexpected(util::SystemError("reading", "/", errno));
    }
    std::vector<PathStep> steps{stepOf("/", st)};
    std::string reached;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i];
        reached += "/" + name;
        UniqueFd next(RetryOnInterrupt(
            [&] { return ::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        if (!next.Valid() || ::fstat(next.Get(), &st) != 0) {
            return tl::unexpected(util::SystemError("reading", shown, errno));
        }
        // Tested before the last-component case, so a final link lands here too. For "/a/l/f" with
        // l a link, LinkAt is "/a/l" and Steps hold "/" and "/a"; nothing behind the link is
        // recorded.
        if (S_ISLNK(st.st_mode)) {
            auto read = linked.ReadOwnedFile(path, maxBytes);
            if (read) {
                read->Walked = true;
                read->LinkAt = reached;
                read->Steps = std::move(steps);
            }
            return read;
        }
        if (i + 1 == components.size()) {
            auto opened = ReopenChecked(next, OpenedKind::RegularFile, shown, &st);
            if (!opened) {
                return tl::unexpected(opened.error());
            }
            auto read = ReadOpened(*opened, st, maxBytes, shown);
            if (read) {
                read->Walked = true;
                read->Steps = std::move(steps);
            }
            return read;
        }
        // An O_PATH open succeeds on a plain file as well, so the type must be checked before it
        // is recorded as a directory step.
        if (!S_ISDIR(st.st_mode)) {
            return tl::unexpected(util::SystemError("reading", shown, ENOTDIR));
        }
        steps.push_back(stepOf(reached, st));
        dir = std::move(next);
    }
    return util::Fail(fmt::format("reading {} failed: no regular file", shown));
}

}  // namespace trevlin::platform
