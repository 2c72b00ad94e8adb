// Lexical path rules and the few file-system checks discovery makes.
#include "processlocator/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "util/text.hpp"

namespace trevlin::processlocator::detail {
namespace {

namespace fs = std::filesystem;

// This machine's tree through <filesystem>.
class HostFileView final : public platform::FileView {
public:
    std::vector<std::string> MatchNames(const std::string& dir,
                                        std::string_view pattern) const override {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (util::WildcardMatch(name, pattern)) {
                names.push_back(std::move(name));
            }
        }
        // std::string compares bytes as unsigned values, which is the byte order wanted here.
        std::sort(names.begin(), names.end());
        return names;
    }

    bool MayExist(const std::string& path) const override { return detail::MayExist(path); }

    bool MayExistUnlinked(const std::string& path) const override {
        return detail::MayExistUnlinked(path);
    }

    util::Result<std::string> ReadFile(const std::string& path,
                                       std::size_t maxBytes) const override {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            return tl::unexpected(util::SystemError("reading", path, ec ? ec.value() : EINVAL));
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return util::Fail(fmt::format("reading {} failed", path));
        }
        std::string text(maxBytes, '\0');
        in.read(text.data(), static_cast<std::streamsize>(maxBytes));
        text.resize(static_cast<std::size_t>(in.gcount()));
        return text;
    }
};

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

const platform::FileView& HostFiles() {
    static const HostFileView host;
    return host;
}

std::vector<std::string> MatchNames(std::string_view dir, std::string_view namePattern,
                                    const platform::FileView& files) {
    const std::vector<std::string> names =
        files.MatchNames(dir.empty() ? std::string(".") : std::string(dir), namePattern);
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
