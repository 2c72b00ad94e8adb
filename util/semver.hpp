// Semantic Versioning 2.0.0: strict parsing and precedence. Pure code.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace trevlin::util {

/// A parsed semantic version. Identifiers keep their text; numeric pre-release identifiers are
/// recognised when comparing.
struct SemVer {
    std::uint64_t Major = 0;
    std::uint64_t Minor = 0;
    std::uint64_t Patch = 0;
    std::vector<std::string> PreRelease;
    std::vector<std::string> Build;
};

/// Parses MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build.metadata". Strict: no
/// prefix such as "v", no surrounding blanks, no leading zeros in the numeric parts or in numeric
/// pre-release identifiers, no empty identifiers, identifiers of [0-9A-Za-z-] only. Fails with a
/// message that names the offending part.
[[nodiscard]] Result<SemVer> ParseSemVer(std::string_view text);

/// Orders two versions by precedence: build metadata is ignored, a pre-release ranks below the
/// same version without one, and pre-release identifiers compare numerically when both are
/// numeric, by ASCII otherwise, with numeric below alphanumeric and a shorter list below a longer
/// one that it begins.
[[nodiscard]] std::strong_ordering ComparePrecedence(const SemVer& a, const SemVer& b);

}  // namespace trevlin::util
