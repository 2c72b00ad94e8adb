// Where an object goes: the destination as the user writes it (s3://BUCKET[/PREFIX]), the
// service's endpoint and the addressing style, and the URL of one object. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trevlin::storage {

/// A destination: the bucket and the key prefix (no leading or trailing "/"; empty for none).
struct S3Destination {
    std::string Bucket;
    std::string Prefix;
};

/// Reads s3://BUCKET[/PREFIX]. The bucket follows the S3 naming rules (3 to 63 characters of
/// lower-case letters, digits, dots and hyphens, starting and ending with a letter or digit); the
/// prefix loses its trailing "/" and must not hold empty, "." or ".." segments or control
/// characters. Fails naming what is wrong.
[[nodiscard]] util::Result<S3Destination> ParseDestination(std::string_view text);

/// How the service is reached.
struct S3Endpoint {
    /// "https" or "http".
    std::string Scheme;
    /// The host as given (a name, an IPv4 address, or an IPv6 address in brackets).
    std::string Host;
    /// The port written in the URL; empty when none was.
    std::string Port;
    /// URL/BUCKET/KEY when set; BUCKET.HOST/KEY otherwise.
    bool PathStyle = false;
};

/// Returns the endpoint of url (scheme://host[:port], nothing after the host but an optional
/// "/"), or, when url is empty, the public service of region (https://s3.REGION.amazonaws.com).
/// Path style is used when forced, when the host is an address or the URL names a port, and when
/// the bucket's name holds a dot (it would not match the service's certificate); virtual-host
/// style otherwise. Fails for another scheme, a missing host, or a path, query or user part.
[[nodiscard]] util::Result<S3Endpoint> ChooseEndpoint(std::string_view url, std::string_view region,
                                                      std::string_view bucket, bool forcePathStyle);

/// Returns the key of a file: PREFIX/HOST/NAME, without the prefix when it is empty.
[[nodiscard]] std::string ObjectKey(const S3Destination& destination, std::string_view host,
                                    std::string_view name);

/// Percent-encodes text as S3's signature wants a path or a query value: every byte but
/// A-Z a-z 0-9 - _ . ~ as %XY in upper-case hex, and "/" kept when keepSlash is set.
[[nodiscard]] std::string UriEncode(std::string_view text, bool keepSlash);

/// Returns the URL of the object key in bucket at endpoint, the key encoded (UriEncode), and
/// query (already encoded, without "?") appended when not empty.
[[nodiscard]] std::string ObjectURL(const S3Endpoint& endpoint, std::string_view bucket,
                                    std::string_view key, std::string_view query = {});

/// Returns the text the logs show for an object: s3://BUCKET/KEY.
[[nodiscard]] std::string ObjectName(std::string_view bucket, std::string_view key);

}  // namespace trevlin::storage
