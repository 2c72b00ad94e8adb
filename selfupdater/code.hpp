// The client description sent with every update check, and the service's release record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.hpp"
#include "util/result.hpp"

namespace trevlin::selfupdater {

/// What the update check tells the service about this client and its machine. The JSON encoding
/// writes the thirteen keys in field order.
struct Code {
    std::string Product;             ///< "product"
    std::string Client;              ///< "client"
    std::string VarnVersion;         ///< "varn_version"
    std::string JavaVersion;         ///< "java_version"
    std::string OS;                  ///< "os"
    std::string Arch;                ///< "arch"
    std::uint64_t TotalMem = 0;      ///< "total_mem", MiB
    std::int64_t TotalCpus = 0;      ///< "total_cpus"
    std::int64_t TotalApps = 0;      ///< "total_apps"
    std::int64_t TotalRuntimes = 0;  ///< "total_runtimes"
    std::string OSInfo;              ///< "os_info"
    std::string Command;             ///< "command"
    std::string ToolVersion;         ///< "tool_version"

    /// Returns compact UTF-8 JSON with every key present, "<", ">" and "&" written as \u003c,
    /// \u003e and \u0026; bytes that are not UTF-8 become U+FFFD.
    [[nodiscard]] util::Result<std::string> ToJSON() const;

    /// Returns the one-line rendering of a reference to the record: "&{" field values in order
    /// separated by blanks "}".
    [[nodiscard]] std::string ToValueString() const;
};

/// The operating system and architecture this build is for: "linux", and "amd64" or "arm64".
[[nodiscard]] std::string_view BuildOS();
[[nodiscard]] std::string_view BuildArch();

/// Returns a Code for product and client. An empty client name becomes the host name (empty when
/// that cannot be read). Memory, processor count and OSInfo come from host; a fact that cannot
/// be read shows as 0 or "unknown". Never fails.
[[nodiscard]] Code NewCode(platform::Host& host, std::string_view product, std::string_view client);

/// One published build as the update service describes it.
struct Release {
    std::string Version;    ///< "version", a semantic version
    std::string Arch;       ///< "arch"
    std::string OS;         ///< "os"
    std::string Name;       ///< "name", the product
    std::string Path;       ///< "path", joined directly to the base URL; must start with "/"
    std::int64_t Size = 0;  ///< "size"; when not 0, the exact size the download must have
    std::string Changelog;  ///< "changelog"
    std::string SHA256;     ///< "sha256", hex digest of the build; optional
    std::string URL;        ///< the download URL, set by the check, never read from the answer
};

/// Decodes the service's answer: a JSON array of release objects whose keys match the fields
/// without regard to letter case (unknown keys ignored, null values leave a field empty). The
/// literal null gives an empty list and a null entry is skipped. Anything else fails with the
/// decoder's reason.
[[nodiscard]] util::Result<std::vector<Release>> DecodeReleases(std::string_view body);

}  // namespace trevlin::selfupdater
