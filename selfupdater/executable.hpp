// The check that a downloaded build is an executable for the machine this build runs on. Internal
// to the selfupdater package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::selfupdater::internal {

/// How many bytes from the start of a download checkExecutable needs at most.
constexpr std::size_t executableHeadBytes = 64 * 1024;

/// Checks that a file of fileSize bytes that starts with head (its first executableHeadBytes, or
/// all of it when shorter) is an ELF executable this build's machine can run: 64-bit, of this
/// build's byte order and machine, an executable or position-independent one, with its program
/// headers inside head and its section headers and loaded segments inside the file. The error
/// says which of these fails.
[[nodiscard]] util::Result<void> checkExecutable(std::string_view head, std::uint64_t fileSize);

}  // namespace trevlin::selfupdater::internal
