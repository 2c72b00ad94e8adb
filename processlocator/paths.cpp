// Lexical path rules and the few file-system checks discovery makes.
#include "processlocator/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/text.hpp"

namespace trevlin::processlocator::detail {
namespace {

namespace fs = std::filesystem;

// Matches name against a pattern in which "*" is the only wildcard.
bool wildcardMatch(std::string_view name, std::string_view pattern) {
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace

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
    return CleanPath(path.substr(0, slash + 1));
}

std::vector<std::string> MatchNames(std::string_view dir, std::string_view namePattern) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path where = dir.empty() ? fs::path(".") : fs::path(dir);
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (wildcardMatch(name, namePattern)) {
            names.push_back(std::move(name));
        }
    }
    // std::string compares bytes as unsigned values, which is the byte order wanted here.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) {
        paths.push_back(dir.empty() ? name : CleanPath(std::string(dir) + "/" + name));
    }
    return paths;
}

bool MayExist(const std::string& path) {
    std::error_code ec;
    return fs::status(path, ec).type() != fs::file_type::not_found;
}

bool MayExistUnlinked(const std::string& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::symlink;
}

}  // namespace trevlin::processlocator::detail
