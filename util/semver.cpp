// Semantic version parsing and precedence.
#include "util/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace trevlin::util {
namespace {

// Parses version text strictly and ranks the parsed versions. ParseSemVer takes the text apart
// from the right: build metadata first, then the pre-release, then the three dotted numbers, and
// the first part that breaks a rule ends the parse with its own message. ComparePrecedence walks
// the fields from most to least significant and turns to the identifier lists only when the
// numbers tie. It relies on the parser's ban on leading zeros to compare numeric identifiers as
// text.
bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifierChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

Result<std::uint64_t> parseNumber(std::string_view part, std::string_view what) {
    if (!isDigits(part)) {
        return Fail(fmt::format("{} {} is not a number", what, Quote(part)));
    }
    // The size test lets a lone "0" through, while "01" and "00" are refused.
    if (part.size() > 1 && part.front() == '0') {
        return Fail(fmt::format("{} {} has a leading zero", what, Quote(part)));
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Since the part holds digits only, the conversion can fail here only by overflow:
    // 18446744073709551615 still fits, one more does not.
    if (ec != std::errc{} || end != part.data() + part.size()) {
        return Fail(fmt::format("{} {} is too large", what, Quote(part)));
    }
    return value;
}

Result<std::vector<std::string>> parseIdentifiers(std::string_view text, bool preRelease) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (true) {
        // Empty text still makes one pass and yields an empty identifier, so "1.0.0-" and "1.0.0+"
        // are refused, as is a doubled or trailing dot.
        const auto dot = text.find('.', start);
        const auto id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        const std::string_view what = preRelease ? "pre-release identifier" : "build identifier";
        if (id.empty()) {
            return Fail(fmt::format("empty {}", what));
        }
        if (!std::all_of(id.begin(), id.end(), isIdentifierChar)) {
            return Fail(fmt::format("invalid character in {} {}", what, Quote(id)));
        }
        // Only pre-release numbers are held to this: "1.0.0-01" fails, but "1.0.0+01" and
        // "1.0.0-0a" pass.
        if (preRelease && isDigits(id) && id.size() > 1 && id.front() == '0') {
            return Fail(fmt::format("{} {} has a leading zero", what, Quote(id)));
        }
        ids.emplace_back(id);
        if (dot == std::string_view::npos) {
            return ids;
        }
        start = dot + 1;
    }
}

std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
    const bool aNum = isDigits(a);
    const bool bNum = isDigits(b);
    if (aNum && bNum) {
        // Without leading zeros a longer number is a larger one, which also covers numbers beyond
        // 64 bits.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        // At equal length, digit strings sort as text just as they do as numbers, so no conversion
        // is needed.
        return a.compare(b) <=> 0;
    }
    if (aNum != bNum) {
        return aNum ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> ParseSemVer(std::string_view text) {
    if (text.empty()) {
        return Fail("empty version");
    }
    SemVer v;
    auto rest = text;
    // The "+" must be cut off before the search for "-", because build identifiers may contain
    // hyphens: "1.0.0+a-b" has no pre-release. A second "+" stays in the build text and is refused
    // there as an invalid character.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parseIdentifiers(rest.substr(plus + 1), false);
        if (!build) {
            return tl::unexpected(build.error());
        }
        v.Build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // Splitting at the first hyphen leaves later ones inside the identifiers: "1.0.0-x-y" has the
    // single identifier "x-y".
    if (const auto minus = rest.find('-'); minus != std::string_view::npos) {
        auto pre = parseIdentifiers(rest.substr(minus + 1), true);
        if (!pre) {
            return tl::unexpected(pre.error());
        }
        v.PreRelease = std::move(*pre);
        rest = rest.substr(0, minus);
    }
    std::uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
    constexpr std::string_view names[] = {"major version", "minor version", "patch version"};
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) {
            return Fail(
                fmt::format("version {} is not of the form MAJOR.MINOR.PATCH", Quote(text)));
        }
        auto n = parseNumber(rest.substr(0, dot), names[i]);
        if (!n) {
            return tl::unexpected(n.error());
        }
        *fields[i] = *n;
        rest = last ? std::string_view{} : rest.substr(dot + 1);
    }
    return v;
}

std::strong_ordering ComparePrecedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.Major <=> b.Major; c != 0) {
        return c;
    }
    if (auto c = a.Minor <=> b.Minor; c != 0) {
        return c;
    }
    if (auto c = a.Patch <=> b.Patch; c != 0) {
        return c;
    }
    if (a.PreRelease.empty() || b.PreRelease.empty()) {
        // A release outranks any of its pre-releases.
        if (a.PreRelease.empty() && b.PreRelease.empty()) {
            return std::strong_ordering::equal;
        }
        return a.PreRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto n = std::min(a.PreRelease.size(), b.PreRelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compareIdentifier(a.PreRelease[i], b.PreRelease[i]); c != 0) {
            return c;
        }
    }
    // When the shared positions tie, the length decides: "1.0.0-a" ranks below "1.0.0-a.1".
    return a.PreRelease.size() <=> b.PreRelease.size();
}

}  // namespace trevlin::util
