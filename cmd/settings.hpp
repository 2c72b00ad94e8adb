// Built-in settings of the command line.
#pragma once

#include <string_view>

namespace trevlin::cmd {

/// The tool's article on the maker's help site, shown in the root's description.
constexpr std::string_view OnlineHelpURL = "https://help.palvex.example/articles/trevlin";
/// The tool's feedback group on the maker's help site, shown in the root's description.
constexpr std::string_view FeedbackURL = "https://help.palvex.example/groups/trevlin-feedback";

}  // namespace trevlin::cmd
