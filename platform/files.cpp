// Numbered file names.
#include "platform/files.hpp"

#include <fmt/format.h>

namespace trevlin::platform {

std::string NumberedPath(std::string_view path, int number) {
    if (number == 0) {
        return std::string(path);
    }
    const auto slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    auto dot = path.rfind('.');
    // A dot that starts the name (".profile") or lies in a directory is no extension.
    if (dot == std::string_view::npos || dot <= nameStart) {
        dot = path.size();
    }
    return fmt::format("{}-{}{}", path.substr(0, dot), number, path.substr(dot));
}

}  // namespace trevlin::platform
