// The HTTPS client behind the update check and the download: one GET through libcurl with
// certificate and host-name verification always on, redirects followed (HTTPS only), and the
// answer handed to the caller as it arrives. Internal to the selfupdater package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace trevlin::selfupdater {

struct HttpRequest {
    std::string URL;
    /// Header lines the caller sets, as name and value.
    std::vector<std::pair<std::string, std::string>> Headers;
    /// CA bundle to trust instead of the system's store; empty means the system's store.
    std::string CABundle;
    /// Limit for the whole exchange, body included; zero means none.
    std::chrono::milliseconds Timeout{0};
    /// A transfer slower than one byte a second for this long fails, so a dead peer cannot hold
    /// the tool until Timeout (or, without one, forever); zero means no such limit.
    std::chrono::seconds StallLimit{60};
};

/// The head of the final answer (after redirects).
struct HttpHead {
    long Status = 0;
    std::string StatusLine;  ///< "200 OK", "404 Not Found"
    std::string ContentType;
    std::int64_t ContentLength = 0;  ///< 0 when missing or not a number
};

/// Receives the head once, before any body; returning false stops the transfer.
using HeadHandler = std::function<bool(const HttpHead&)>;
/// Receives the body piece by piece; an error stops the transfer.
using BodyHandler = std::function<util::Result<void>(std::string_view)>;

struct HttpOutcome {
    std::optional<HttpHead> Head;  ///< set once the final answer's head arrived
    bool StoppedByHandler = false;
    /// Why the transfer did not complete: the client's error, or the body handler's error when it
    /// stopped the transfer. Absent on success and when the head handler stopped it.
    std::optional<util::Error> Failure;
};

/// Sends a GET and blocks until the answer is complete, failed or stopped by a handler.
[[nodiscard]] HttpOutcome HttpGet(const HttpRequest& request, const HeadHandler& onHead,
                                  const BodyHandler& onBody);

}  // namespace trevlin::selfupdater
