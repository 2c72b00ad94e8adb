// Lexical path rules, and names matched through a view of a tree.
#include "processlocator/paths.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace trevlin::processlocator::detail {

// Purely lexical: no file is looked at, so a symbolic link before ".." is not resolved.
// "/a/./b//../c" gives "/a/c"; "a/.." gives ".".
std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::vector<std::string> kept;
    for (const auto& element : util::Split(path, "/")) {
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            // A ".." that was kept cannot be cancelled by the next one: "../../a" stays as it is
            // and "a/../../b" gives "../b". Above the root it is dropped: "/../a" gives "/a".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(element);
            }
            continue;
        }
        kept.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        out += (i == 0 ? "" : "/") + kept[i];
    }
    return out.empty() ? "." : out;
}

std::string ParentDir(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    // The slash stays in the cut text so that "/java" gives "/"; without it CleanPath would get
    // empty text and return ".". A trailing slash counts: "/a/b/" gives "/a/b".
    return CleanPath(path.substr(0, slash + 1));
}

std::vector<std::string> MatchNames(std::string_view dir, std::string_view namePattern,
                                    const platform::FileView& files) {
    const std::string listed = dir.empty() ? std::string(".") : std::string(dir);
    const platform::ListedNames matched = files.MatchNames(listed, namePattern);
    // A cut listing is no failure: the caller gets the shortened list, and only the debug log
    // tells.
    if (matched.Cut) {
        util::log::Debug("Listing {} stopped after {} entries: the entries after them are left out",
                         util::EscapeControls(listed), platform::MaxListedEntries);
    }
    const std::vector<std::string>& names = matched.Names;
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) {
        // For an empty dir the names stay bare, relative to the working directory.
        paths.push_back(dir.empty() ? name : CleanPath(std::string(dir) + "/" + name));
    }
    return paths;
}

}  // namespace trevlin::processlocator::detail
