// Code: filling, JSON encoding and rendering; Release decoding.
#include "selfupdater/code.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace trevlin::selfupdater {
namespace {

// NewCode divides by this in whole numbers, so a partial MiB is dropped: 1572864 bytes (1.5 MiB)
// give 1.
constexpr std::uint64_t bytesPerMiB = 1024 * 1024;

// Searching resumes behind the text just inserted, so a replacement that itself contains the
// searched text is not replaced again. The searched text must not be empty: an empty one is found
// at every position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Names a JSON value's type for the error messages below. Integers, unsigned integers and floats
// all reach the default.
std::string_view typeName(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object:
            return "object";
        case nlohmann::ordered_json::value_t::array:
            return "array";
        case nlohmann::ordered_json::value_t::string:
            return "string";
        case nlohmann::ordered_json::value_t::boolean:
            return "bool";
        case nlohmann::ordered_json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

// A null succeeds without touching the field, so after {"os":"linux","OS":null} the field still
// holds "linux". On failure the field is unchanged too.
util::Result<void> setText(std::string& field, const nlohmann::ordered_json& v,
                           std::string_view key, std::size_t index) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        return util::Fail(fmt::format("cannot unmarshal {} into field {} of release {} (a string)",
                                      typeName(v), util::Quote(key), index));
    }
    field = v.get<std::string>();
    return {};
}

// The first member of the wrong type ends the decoding with its error. The index serves only the
// messages, and URL is left empty for the check to set.
util::Result<Release> decodeRelease(const nlohmann::ordered_json& object, std::size_t index) {
    Release r;
    // Keys match without regard to case, like the service's own decoder; when one field is named
    // twice the later member wins.
    for (const auto& [key, value] : object.items()) {
        const std::string name = util::AsciiLower(key);
        // Points at the member to fill, or is null for "size", which needs a number, and for
        // unknown keys, which fall through both branches below.
        std::string* text = name == "version"     ? &r.Version
                            : name == "arch"      ? &r.Arch
                            : name == "os"        ? &r.OS
                            : name == "name"      ? &r.Name
                            : name == "path"      ? &r.Path
                            : name == "changelog" ? &r.Changelog
                            : name == "sha256"    ? &r.SHA256
                                                  : nullptr;
        if (text != nullptr) {
            if (auto ok = setText(*text, value, key, index); !ok) {
                return tl::unexpected(ok.error());
            }
        } else if (name == "size" && !value.is_null()) {
            // The integer test holds for signed and unsigned values alike, so the unsigned ones
            // need the range check before the conversion: 9223372036854775807 passes,
            // 9223372036854775808 fails. Numbers written as 1.0 or 1e3 are floats and fail; -1 is
            // accepted here.
            if (value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
                r.Size = value.get<std::int64_t>();
            } else {
                return util::Fail(fmt::format(
                    "cannot unmarshal {} into field {} of release {} (a 64-bit integer)",
                    value.is_number() ? value.dump() : std::string(typeName(value)),
                    util::Quote(key), index));
            }
        }
    }
    return r;
}

}  // namespace

util::Result<std::string> Code::ToJSON() const {
    // The ordered type keeps insertion order, where the plain one sorts its keys, so the order of
    // these assignments is the order sent.
    nlohmann::ordered_json j;
    j["product"] = Product;
    j["client"] = Client;
    j["varn_version"] = VarnVersion;
    j["java_version"] = JavaVersion;
    j["os"] = OS;
    j["arch"] = Arch;
    j["total_mem"] = TotalMem;
    j["total_cpus"] = TotalCpus;
    j["total_apps"] = TotalApps;
    j["total_runtimes"] = TotalRuntimes;
    j["os_info"] = OSInfo;
    j["command"] = Command;
    j["tool_version"] = ToolVersion;
    // Replacing bad UTF-8 means the encoder cannot fail.
    std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // These characters can occur only inside strings, so the escapes stay valid JSON; the last
    // two are the line and paragraph separators, which some JavaScript readers choke on.
    text = replaceAll(std::move(text), "<", "\\u003c");
    text = replaceAll(std::move(text), ">", "\\u003e");
    text = replaceAll(std::move(text), "&", "\\u0026");
    // The dump leaves non-ASCII text as raw UTF-8 (its third argument is false), so U+2028 and
    // U+2029 are found by their three bytes. Replacing before the dump would get the backslashes
    // escaped a second time.
    text = replaceAll(std::move(text), "\xE2\x80\xA8", "\\u2028");
    text = replaceAll(std::move(text), "\xE2\x80\xA9", "\\u2029");
    return text;
}

std::string Code::ToValueString() const {
    // Doubled braces print as single ones. The arguments must stay in the order the fields are
    // declared; an empty text shows as two adjacent blanks.
    return fmt::format("&{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", Product, Client, VarnVersion,
                       JavaVersion, OS, Arch, TotalMem, TotalCpus, TotalApps, TotalRuntimes, OSInfo,
                       Command, ToolVersion);
}

std::string_view BuildOS() { return "linux"; }

// Chosen when compiling; a build for another processor stops with the error below.
std::string_view BuildArch() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "amd64";
#else
#error "unsupported processor architecture"
#endif
}

// The versions, the app and runtime counts and Command keep their defaults here, for the caller to
// fill in.
Code NewCode(platform::Host& host, std::string_view product, std::string_view client) {
    Code code;
    code.Product = std::string(product);
    code.Client = std::string(client);
    if (code.Client.empty()) {
        code.Client = host.HostName().value_or("");
    }
    code.TotalMem = host.TotalMemoryBytes().value_or(0) / bytesPerMiB;
    code.TotalCpus = host.ProcessorCount();
    // The facts fall back together: one failed read makes OSInfo "unknown unknown unknown
    // unknown".
    const auto os = host.OperatingSystem().value_or(
        platform::OSFacts{"unknown", "unknown", "unknown", "unknown"});
    code.OSInfo = fmt::format("{} {} {} {}", os.Name, os.Platform, os.KernelName, os.KernelVersion);
    code.OS = std::string(BuildOS());
    code.Arch = std::string(BuildArch());
    return code;
}

// All or nothing: one bad entry fails the whole answer, and releases already decoded are dropped.
util::Result<std::vector<Release>> DecodeReleases(std::string_view body) {
    if (util::Trim(body).empty()) {
        return util::Fail("unexpected end of JSON input");
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which must be
    // ruled out before the type checks.
    const auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return util::Fail("invalid JSON");
    }
    std::vector<Release> releases;
    if (doc.is_null()) {
        return releases;
    }
    if (!doc.is_array()) {
        return util::Fail(
            fmt::format("cannot unmarshal {} into a list of releases", typeName(doc)));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const auto& entry = doc[i];
        if (entry.is_null()) {
            // Skipped entries still count in the index, so for [null, {"size":"x"}] the message
            // names release 1.
            continue;
        }
        if (!entry.is_object()) {
            return util::Fail(
                fmt::format("cannot unmarshal {} into release {}", typeName(entry), i));
        }
        auto release = decodeRelease(entry, i);
        if (!release) {
            return tl::unexpected(release.error());
        }
        releases.push_back(std::move(*release));
    }
    return releases;
}

}  // namespace trevlin::selfupdater
