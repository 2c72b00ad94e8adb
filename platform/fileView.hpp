// Read-only questions about a file system tree as one process sees it: the machine's own tree for
// a process beside this tool, or the tree inside a container for one that runs there. Paths are
// the process's own ("/opt/jdk/release"), whatever tree they are answered from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::platform {

/// One directory on the way to a file, as a walk that follows no link found it.
struct PathStep {
    /// The directory's path, as the walk reached it ("/", "/run", "/run/app").
    std::string Path;
    /// The user id of its owner.
    std::uint32_t Owner = 0;
    /// Whether its group or every user may create and remove entries in it.
    bool OthersWrite = false;
    /// Whether it has the sticky bit (only an entry's owner may remove or rename it).
    bool Sticky = false;
};

/// The first bytes of a file, with who may change it, as the file read has it.
struct OwnedText {
    std::string Text;
    /// The user id of the file's owner.
    std::uint32_t Owner = 0;
    /// Whether every user may write the file.
    bool WorldWritable = false;
    /// Whether users other than the owner (its group, or everyone) may read the file.
    bool OthersMayRead = false;
    /// Whether the file's group may write it.
    bool GroupWritable = false;
    /// The file's last modification, in nanoseconds since the epoch; 0 when not known.
    std::int64_t ModifiedNanos = 0;
    /// Whether Steps were looked at: only a view that walks the path fills them.
    bool Walked = false;
    /// The directories from "/" to the file's own, when Walked and LinkAt is empty.
    std::vector<PathStep> Steps;
    /// When Walked: the first component of the path that is a symbolic link, as a path; empty
    /// when there is none. The file was then read with links followed and Steps stop there.
    std::string LinkAt;
};

/// The most entries one listing of a directory reads: a directory another user fills cannot
/// hold up discovery for long.
constexpr std::size_t MaxListedEntries = 10000;

/// The names a listing of a directory found.
struct ListedNames {
    std::vector<std::string> Names;
    /// Whether the listing stopped at MaxListedEntries entries with more left unread.
    bool Cut = false;
};

/// One view of a file system tree. The files belong to whoever runs the process behind the view:
/// implementations bound what they read and never let a name lead out of the tree. Each call
/// blocks on a few small reads. A view may be used from one thread at a time.
class FileView {
public:
    virtual ~FileView() = default;

    /// Returns the names of the entries of directory dir that match pattern (util::WildcardMatch),
    /// in ascending byte order, among the first MaxListedEntries entries the directory gives. A
    /// directory that is missing, unreadable or no directory has none.
    [[nodiscard]] virtual ListedNames MatchNames(const std::string& dir,
                                                 std::string_view pattern) const = 0;
    /// True unless a check of path (symbolic links followed) reports that it does not exist; a
    /// check that fails for another reason, such as missing access, counts as present.
    [[nodiscard]] virtual bool MayExist(const std::string& path) const = 0;
    /// As MayExist, but a symbolic link as the last element of path does not count as present.
    [[nodiscard]] virtual bool MayExistUnlinked(const std::string& path) const = 0;
    /// Returns at most the first maxBytes bytes of the regular file at path. Fails, naming the
    /// path and the reason, when it is missing, no regular file, or unreadable.
    [[nodiscard]] virtual util::Result<std::string> ReadFile(const std::string& path,
                                                             std::size_t maxBytes) const = 0;
    /// As ReadFile, with the owner and the write access of the file it read.
    [[nodiscard]] virtual util::Result<OwnedText> ReadOwnedFile(const std::string& path,
                                                                std::size_t maxBytes) const = 0;
};

}  // namespace trevlin::platform
