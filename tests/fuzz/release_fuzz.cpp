// Fuzz target for the update service's answer. Any body must decode or fail with a reason and
// never crash; a list that decodes, written back as the service would send it, must decode to the
// same releases, and so must the same list with its keys in other letter cases.
//
// Input: the answer body.
//
// fuzz-sources: selfupdater/code.cpp util/text.cpp util/result.cpp
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "selfupdater/code.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;
using trevlin::selfupdater::Release;

namespace {

bool same(const Release& a, const Release& b) {
    return a.Version == b.Version && a.Arch == b.Arch && a.OS == b.OS && a.Name == b.Name &&
           a.Path == b.Path && a.Size == b.Size && a.Changelog == b.Changelog &&
           a.SHA256 == b.SHA256 && a.URL.empty() && b.URL.empty();
}

// Writes the releases the way the service does; upper gives every key in capitals instead.
std::string encode(const std::vector<Release>& releases, bool upper) {
    auto key = [upper](std::string k) {
        if (upper) {
            for (char& c : k) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return k;
    };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : releases) {
        list.push_back({{key("version"), r.Version},
                        {key("arch"), r.Arch},
                        {key("os"), r.OS},
                        {key("name"), r.Name},
                        {key("path"), r.Path},
                        {key("size"), r.Size},
                        {key("changelog"), r.Changelog},
                        {key("sha256"), r.SHA256}});
    }
    return list.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto releases = trevlin::selfupdater::DecodeReleases(body);
    if (!releases) {
        Check(!releases.error().Message.empty(), "a failure without a reason");
        return 0;
    }
    for (const bool upper : {false, true}) {
        const auto again = trevlin::selfupdater::DecodeReleases(encode(*releases, upper));
        Check(again.has_value(), "written-back releases do not decode");
        Check(again->size() == releases->size(), "written-back releases changed in number");
        for (std::size_t i = 0; i < again->size(); ++i) {
            Check(same((*again)[i], (*releases)[i]), "a written-back release changed");
        }
    }
    return 0;
}
