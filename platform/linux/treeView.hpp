// The read-only questions of a FileView answered through one way of opening paths: relative to
// this process (this machine's own tree) or resolved inside a container's root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileView.hpp"
#include "platform/linux/fd.hpp"

namespace trevlin::platform {

/// Opens path with the given open(2) flags (O_CLOEXEC is the opener's to add) in some tree;
/// returns an invalid descriptor with errno set when that fails.
using TreeOpener = std::function<UniqueFd(const std::string& path, int flags)>;

/// A FileView whose every lookup goes through one opener. Messages name paths with label put in
/// front of them (the way into the tree, or nothing for this machine's own).
class TreeView final : public FileView {
public:
    TreeView(TreeOpener opener, std::string label);

    [[nodiscard]] ListedNames MatchNames(const std::string& dir,
                                         std::string_view pattern) const override;
    [[nodiscard]] bool MayExist(const std::string& path) const override;
    [[nodiscard]] bool MayExistUnlinked(const std::string& path) const override;
    /// Opens without blocking, so that a FIFO put in the file's place cannot hold the open.
    [[nodiscard]] util::Result<std::string> ReadFile(const std::string& path,
                                                     std::size_t maxBytes) const override;
    [[nodiscard]] util::Result<OwnedText> ReadOwnedFile(const std::string& path,
                                                        std::size_t maxBytes) const override;

private:
    TreeOpener open;
    std::string label;
};

}  // namespace trevlin::platform
