// Path handling for discovery: lexical cleaning, parent directories, file-name wildcards and the
// existence checks of the JDK walk. "/"-separated texts; this machine's own tree is read through
// <filesystem> only, a container's through the view the platform opens into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"

namespace trevlin::processlocator::detail {

/// Returns the shortest path equal to path by purely lexical rules: repeated "/" become one,
/// "." elements go, ".." removes the element before it (and is dropped right after the root),
/// a trailing "/" goes; an empty result is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

/// Returns everything but the last element, cleaned: "/a/b/java" gives "/a/b", a path without a
/// "/" gives ".", "/" gives "/".
[[nodiscard]] std::string ParentDir(std::string_view path);

/// Returns the view of this machine's own tree, as this tool sees it (MayExist, MayExistUnlinked
/// and a plain read below). The object lives as long as the program.
[[nodiscard]] const platform::FileView& HostFiles();

/// Returns the entries of directory dir in files whose names match namePattern, where "*" stands
/// for any run of characters and every other character for itself, as dir + "/" + name cleaned,
/// in ascending byte order of the names. dir is taken literally: characters in it are never
/// wildcards. A directory that is missing or unreadable has no entries.
[[nodiscard]] std::vector<std::string> MatchNames(std::string_view dir,
                                                  std::string_view namePattern,
                                                  const platform::FileView& files = HostFiles());

/// True unless a check of path on this machine (following symbolic links) reports that it does
/// not exist; a check that fails for another reason, such as missing access, counts as present.
[[nodiscard]] bool MayExist(const std::string& path);

/// True when path is there as a file of its own: a symbolic link there does not count (a
/// directory holding only a link to a tool elsewhere does not hold that tool); a check that fails
/// for another reason than absence counts as present.
[[nodiscard]] bool MayExistUnlinked(const std::string& path);

}  // namespace trevlin::processlocator::detail
