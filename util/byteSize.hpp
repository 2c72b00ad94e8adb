// Sizes in bytes as options write them: a whole number, optionally followed by K, M or G for
// KiB, MiB or GiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::util {

/// Reads a size: decimal digits, then at most one of K, M or G (either case) multiplying by 1024,
/// 1024^2 or 1024^3. Nothing else is accepted: no sign, no blanks, no fraction, no "B". Fails
/// with `size "<text>" is not a whole number of bytes, K, M or G` or `size "<text>" is too
/// large` (past 2^63 - 1 bytes), the text escaped as util::Quote does.
[[nodiscard]] Result<std::uint64_t> ParseByteSize(std::string_view text);

/// Returns bytes in the form ParseByteSize reads, with the largest suffix that divides it
/// exactly ("256M", "3K", "1000"); ParseByteSize reads it back as bytes.
[[nodiscard]] std::string FormatByteSize(std::uint64_t bytes);

}  // namespace trevlin::util
