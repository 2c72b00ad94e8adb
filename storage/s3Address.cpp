// The destination, the endpoint and the object URLs.
#include "storage/s3Address.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace trevlin::storage {
namespace {

// Turns the user's destination and endpoint texts into checked parts and builds keys and URLs from
// them. ParseDestination and ChooseEndpoint do the validating; ObjectKey and ObjectURL only join
// what they are given. The bucket therefore has to pass ParseDestination before it reaches a URL,
// where it is written without encoding. ChooseEndpoint also fixes the addressing style, which
// ObjectURL later follows.
bool bucketCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Lower case only, as for the bucket's other characters.
bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/// Whether host is an IPv4 address (four dotted numbers) or a bracketed IPv6 address.
bool isAddress(std::string_view host) {
    // The first character is enough: ChooseEndpoint has already refused a "[" that isn't closed.
    if (host.starts_with('[')) {
        return true;
    }
    const auto parts = util::Split(host, ".");
    if (parts.size() != 4) {
        return false;
    }
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        return !part.empty() && part.size() <= 3 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

}  // namespace

util::Result<S3Destination> ParseDestination(std::string_view text) {
    constexpr std::string_view scheme = "s3://";
    if (!text.starts_with(scheme)) {
        return util::Fail(fmt::format("{} is no s3://BUCKET[/PREFIX]", util::Quote(text)));
    }
    const std::string_view rest = text.substr(scheme.size());
    const auto slash = rest.find('/');
    S3Destination destination;
    // Without a slash the position is npos and substr takes all of rest, so the text is the bucket
    // alone.
    destination.Bucket = std::string(rest.substr(0, slash));
    const std::string& bucket = destination.Bucket;
    // The length is tested first, so front() and back() never see an empty string.
    if (bucket.size() < 3 || bucket.size() > 63 ||
        !std::all_of(bucket.begin(), bucket.end(), bucketCharacter) ||
        !alphanumeric(bucket.front()) || !alphanumeric(bucket.back()) ||
        bucket.find("..") != std::string::npos) {
        return util::Fail(fmt::format(
            "{} is no bucket name: 3 to 63 lower-case letters, digits, dots and hyphens, starting "
            "and ending with a letter or digit",
            util::Quote(bucket)));
    }
    std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // Drops every trailing slash: "a//" becomes "a", and "//" becomes no prefix at all.
    while (prefix.ends_with('/')) {
        prefix.remove_suffix(1);
    }
    if (!prefix.empty()) {
        for (const std::string& segment : util::Split(prefix, "/")) {
            // libcurl by default resolves "." and ".." in a URL's path, so such a key would not be
            // the one requested. "a//b" fails for its empty middle segment.
            if (segment.empty() || segment == "." || segment == "..") {
                return util::Fail(fmt::format("the prefix {} has an empty, . or .. segment",
                                              util::Quote(prefix)));
            }
        }
        for (const char c : prefix) {
            // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and
            // being refused.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return util::Fail(fmt::format("the prefix {} holds a control character",
                                              util::Quote(util::EscapeControls(prefix))));
            }
        }
    }
    destination.Prefix = std::string(prefix);
    return destination;
}

util::Result<S3Endpoint> ChooseEndpoint(std::string_view url, std::string_view region,
                                        std::string_view bucket, bool forcePathStyle) {
    S3Endpoint endpoint;
    std::string_view rest;
    if (url.empty()) {
        endpoint.Scheme = "https";
        // The port stays empty here, so it does not force path style for the public service.
        endpoint.Host = fmt::format("s3.{}.amazonaws.com", region);
    } else {
        const auto schemeEnd = url.find("://");
        if (schemeEnd == std::string_view::npos) {
            return util::Fail(
                fmt::format("the endpoint {} is no http:// or https:// URL", util::Quote(url)));
        }
        // Lower-cased so that "HTTPS" is accepted too; the client later gives this text to libcurl
        // as the only protocol allowed.
        endpoint.Scheme = util::AsciiLower(url.substr(0, schemeEnd));
        if (endpoint.Scheme != "https" && endpoint.Scheme != "http") {
            return util::Fail(
                fmt::format("the endpoint {} is no http:// or https:// URL", util::Quote(url)));
        }
        rest = url.substr(schemeEnd + 3);
        // Only one slash is forgiven; a second one is caught by the search below.
        if (rest.ends_with('/')) {
            rest.remove_suffix(1);
        }
        if (rest.find_first_of("/?#@ ") != std::string_view::npos) {
            return util::Fail(
                fmt::format("the endpoint {} must be scheme://host[:port] only", util::Quote(url)));
        }
        std::string_view host = rest;
        std::string_view port;
        // An IPv6 address holds colons itself, so the brackets are looked for before any port:
        // "[::1]:9000" gives the host "[::1]" and the port "9000".
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            if (close == std::string_view::npos) {
                return util::Fail(
                    fmt::format("the endpoint {} has an unclosed [", util::Quote(url)));
            }
            host = rest.substr(0, close + 1);
            if (close + 1 < rest.size()) {
                if (rest[close + 1] != ':') {
                    return util::Fail(fmt::format(
                        "the endpoint {} must be scheme://host[:port] only", util::Quote(url)));
                }
                port = rest.substr(close + 2);
            }
        } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon. In "a:1:2" the port becomes "1:2", which the digit test
            // refuses.
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        // The last condition refuses "host:", whose colon is followed by no port. The number's
        // range is not tested.
        if (host.empty() ||
            (!port.empty() &&
             !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) ||
            (rest.find(':') != std::string_view::npos && !rest.starts_with('[') && port.empty())) {
            return util::Fail(
                fmt::format("the endpoint {} has no host or a bad port", util::Quote(url)));
        }
        endpoint.Host = util::AsciiLower(host);
        endpoint.Port = std::string(port);
    }
    // A written port forces path style even when it is the scheme's default, such as 443 for
    // https. An address can't take the bucket as a subdomain.
    endpoint.PathStyle = forcePathStyle || !endpoint.Port.empty() || isAddress(endpoint.Host) ||
                         bucket.find('.') != std::string_view::npos;
    return endpoint;
}

// Prefix "a/b", host "web1" and name "x.log" give "a/b/web1/x.log". The parts are joined as they
// are; encoding waits until ObjectURL.
std::string ObjectKey(const S3Destination& destination, std::string_view host,
                      std::string_view name) {
    if (destination.Prefix.empty()) {
        return fmt::format("{}/{}", host, name);
    }
    return fmt::format("{}/{}/{}", destination.Prefix, host, name);
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b/ü" gives "a%20b/%C3%BC" with
// keepSlash and "a%20b%2F%C3%BC" without.
std::string UriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~' || (keepSlash && c == '/');
        if (unreserved) {
            out += c;
        } else {
            // Without the cast a negative char would print with a minus sign instead of as two hex
            // digits.
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string ObjectURL(const S3Endpoint& endpoint, std::string_view bucket, std::string_view key,
                      std::string_view query) {
    // Carries its own colon, so both formats below can insert it unconditionally.
    const std::string port = endpoint.Port.empty() ? "" : ":" + endpoint.Port;
    std::string url = endpoint.PathStyle
                          ? fmt::format("{}://{}{}/{}/{}", endpoint.Scheme, endpoint.Host, port,
                                        bucket, UriEncode(key, true))
                          : fmt::format("{}://{}.{}{}/{}", endpoint.Scheme, bucket, endpoint.Host,
                                        port, UriEncode(key, true));
    // The query is taken as it stands; encoding it here would escape the "%" of values that are
    // already encoded.
    if (!query.empty()) {
        url += "?";
        url += query;
    }
    return url;
}

// The key is left unencoded, so this text is for reading and not for a request.
std::string ObjectName(std::string_view bucket, std::string_view key) {
    return fmt::format("s3://{}/{}", bucket, key);
}

}  // namespace trevlin::storage
