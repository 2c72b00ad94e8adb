// The check shared by the triggers that need the watched process's own user (heap, connections).
#pragma once

#include <string>
#include <string_view>

#include "platform/processFacts.hpp"

namespace trevlin::watcher::triggers {

/// Whether this tool runs as owner. When it does not, or the user can't be told, logs why at error
/// level; kind names the trigger in the message ("Heap", "Connections").
[[nodiscard]] bool runsAsOwner(platform::ProcessFacts& facts, const std::string& owner,
                               std::string_view kind);

}  // namespace trevlin::watcher::triggers
