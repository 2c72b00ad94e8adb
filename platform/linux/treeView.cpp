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

#include "platform/linux/checkedOpen.hpp"
#include "util/text.hpp"

namespace trevlin::platform {
namespace {

// Missing, or below something that is no directory: both mean "not there".
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

// The methods share one pattern: open resolves the path to an O_PATH descriptor, and contents are
// then reached from that descriptor instead of by resolving the path a second time.
TreeView::TreeView(TreeOpener opener, std::string where)
    : open(std::move(opener)), label(std::move(where)) {}

ListedNames TreeView::MatchNames(const std::string& dir, std::string_view pattern) const {
    ListedNames listed;
    const UniqueFd pathFd = open(dir, O_PATH);
    // Failure here and below gives an empty list with Cut unset, so callers cannot tell an
    // unreadable directory from one without matches.
    if (!pathFd.Valid()) {
        return listed;
    }
    auto fd = ReopenChecked(pathFd, OpenedKind::Directory, label + dir);
    if (!fd) {
        return listed;
    }
    OwnedDir listing(::fdopendir(fd->Get()));
    if (!listing) {
        return listed;
    }
    static_cast<void>(fd->Release());  // the DIR owns it now
    std::size_t read = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        // The limit counts entries read, including ".", ".." and names that do not match, and Cut
        // is set when one more entry exists beyond it. Names are sorted afterwards, so a cut list
        // holds matches from the first entries in directory order, not the smallest names.
        if (read == MaxListedEntries) {
            listed.Cut = true;
            break;
        }
        ++read;
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && util::WildcardMatch(name, pattern)) {
            listed.Names.emplace_back(name);
        }
    }
    // std::string compares bytes as unsigned values, which is the byte order wanted here.
    std::sort(listed.Names.begin(), listed.Names.end());
    return listed;
}

// Errs towards true: ENOENT and ENOTDIR give false, while EACCES, for example, gives true because
// the file could still be there.
bool TreeView::MayExist(const std::string& path) const {
    const UniqueFd fd = open(path, O_PATH);
    return fd.Valid() || !absent(errno);
}

bool TreeView::MayExistUnlinked(const std::string& path) const {
    // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so fstat can then tell
    // it apart. Links earlier in the path are not ruled out by this flag.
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
    const UniqueFd pathFd = open(path, O_PATH);
    if (!pathFd.Valid()) {
        return tl::unexpected(util::SystemError("reading", shown, errno));
    }
    struct stat st {};
    auto opened = ReopenChecked(pathFd, OpenedKind::RegularFile, shown, &st);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    return ReadOpened(*opened, st, maxBytes, shown);
}

}  // namespace trevlin::platform
