// Fuzz target for semantic versions. Parsing is strict, so a version that parses must print back
// to exactly its text; precedence must be a total order consistent with equality of everything
// but the build metadata.
//
// Input: up to three version texts separated by line breaks.
//
// fuzz-sources: util/semver.cpp util/text.cpp util/result.cpp
#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzzCheck.hpp"
#include "util/semver.hpp"

using trevlin::fuzz::Check;
using trevlin::util::ComparePrecedence;
using trevlin::util::SemVer;

namespace {

std::string print(const SemVer& v) {
    std::string text = fmt::format("{}.{}.{}", v.Major, v.Minor, v.Patch);
    if (!v.PreRelease.empty()) {
        text += "-" + fmt::format("{}", fmt::join(v.PreRelease, "."));
    }
    if (!v.Build.empty()) {
        text += "+" + fmt::format("{}", fmt::join(v.Build, "."));
    }
    return text;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<SemVer> versions;
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        const auto end = input.find('\n');
        const auto text = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        auto v = trevlin::util::ParseSemVer(text);
        if (!v) {
            Check(!v.error().Message.empty(), "a failure without a reason");
            continue;
        }
        Check(print(*v) == text, "a parsed version does not print back to its text");
        versions.push_back(std::move(*v));
    }

    for (const auto& a : versions) {
        Check(ComparePrecedence(a, a) == 0, "a version is not equal to itself");
        for (const auto& b : versions) {
            const auto ab = ComparePrecedence(a, b);
            Check(ab == reversed(ComparePrecedence(b, a)), "precedence is not antisymmetric");
            const bool same = a.Major == b.Major && a.Minor == b.Minor && a.Patch == b.Patch &&
                              a.PreRelease == b.PreRelease;
            Check((ab == 0) == same, "equal precedence differs from equal versions");
            for (const auto& c : versions) {
                if (ab <= 0 && ComparePrecedence(b, c) <= 0) {
                    Check(ComparePrecedence(a, c) <= 0, "precedence is not transitive");
                }
            }
        }
    }
    return 0;
}
