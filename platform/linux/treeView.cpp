// Directory listings, existence checks and bounded reads through a tree's opener.
#include "platform/linux/treeView.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Missing, or below something that is no directory: both mean "not there".
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

TreeView::TreeView(TreeOpener opener, std::string where)
    : open(std::move(opener)), label(std::move(where)) {}

std::vector<std::string> TreeView::MatchNames(const std::string& dir,
                                              std::string_view pattern) const {
    std::vector<std::string> names;
    UniqueFd fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd.Valid()) {
        return names;
    }
    OwnedDir listing(::fdopendir(fd.Get()));
    if (!listing) {
        return names;
    }
    static_cast<void>(fd.Release());  // the DIR owns it now
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && util::WildcardMatch(name, pattern)) {
            names.emplace_back(name);
        }
    }
    // std::string compares bytes as unsigned values, which is the byte order wanted here.
    std::sort(names.begin(), names.end());
    return names;
}

bool TreeView::MayExist(const std::string& path) const {
    const UniqueFd fd = open(path, O_PATH);
    return fd.Valid() || !absent(errno);
}

bool TreeView::MayExistUnlinked(const std::string& path) const {
    const UniqueFd fd = open(path, O_PATH | O_NOFOLLOW);
    if (!fd.Valid()) {
        return !absent(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return true;
    }
    return !S_ISLNK(st.st_mode);
}

util::Result<std::string> TreeView::ReadFile(const std::string& path, std::size_t maxBytes) const {
    return ReadOwnedFile(path, maxBytes).map([](OwnedText&& read) { return std::move(read.Text); });
}

util::Result<OwnedText> TreeView::ReadOwnedFile(const std::string& path,
                                                std::size_t maxBytes) const {
    const std::string shown = label + path;
    const UniqueFd fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd.Valid()) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return util::Fail(fmt::format("reading {} failed: no regular file", shown));
    }
    std::string text;
    char buf[4096];
    while (text.size() < maxBytes) {
        const std::size_t want = std::min(sizeof buf, maxBytes - text.size());
        const auto n = RetryOnInterrupt([&] { return ::read(fd.Get(), buf, want); });
        if (n < 0) {
            return tl::unexpected(util::SystemError("reading", shown, errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return OwnedText{std::move(text), st.st_uid, (st.st_mode & S_IWOTH) != 0,
                     (st.st_mode & (S_IRGRP | S_IROTH)) != 0};
}

}  // namespace trevlin::platform
