// Path handling for discovery: lexical cleaning, parent directories and file-name wildcards.
// "/"-separated texts; every look at a tree, this machine's own or a container's, goes through a
// view the platform gives (platform::Files, ProcessFacts::OpenRootView).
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

/// Returns the entries of directory dir in files whose names match namePattern, where "*" stands
/// for any run of characters and every other character for itself, as dir + "/" + name cleaned,
/// in ascending byte order of the names. dir is taken literally: characters in it are never
/// wildcards. A directory that is missing or unreadable has no entries. Only the first
/// platform::MaxListedEntries entries are looked at; a listing cut there says so in a debug line.
[[nodiscard]] std::vector<std::string> MatchNames(std::string_view dir,
                                                  std::string_view namePattern,
                                                  const platform::FileView& files);

}  // namespace trevlin::processlocator::detail
