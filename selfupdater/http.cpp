// GET through libcurl. The head handler runs at the end of the final answer's header block, so
// the caller sees the status before the first body byte and can refuse the body.
#include "selfupdater/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "util/text.hpp"

namespace trevlin::selfupdater {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Looks the code up in the table from the top. A status not listed, such as 299, gives an empty
// view, which callers must expect. The views refer to string literals, so they stay valid after
// the call.
std::string_view reasonPhrase(long status) {
    // HTTP/2 and later carry no reason phrase; the status line then takes the registered one.
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status) {
            return phrase;
        }
    }
    return {};
}

// State of one exchange, shared by the two libcurl callbacks and HttpGet. The handler pointers are
// borrowed from HttpGet's parameters, so a Transfer must not outlive that call. A refusal by the
// head handler sets only stopped; an error from the body handler sets stopped and bodyError, and
// HttpGet tells the two apart by that.
struct Transfer {
    const HeadHandler* onHead = nullptr;
    const BodyHandler* onBody = nullptr;
    HttpHead head;
    bool hasLocation = false;
    bool headDelivered = false;
    bool stopped = false;
    std::optional<util::Error> bodyError;

    /// Hands the head over once; false stops the transfer.
    bool deliverHead() {
        // onBodyData asks before each piece, so a later call must repeat the first verdict without
        // running the handler again.
        if (headDelivered) {
            return !stopped;
        }
        // Set whatever the handler answers, so a refused answer still has its head in the outcome.
        headDelivered = true;
        if (!(*onHead)(head)) {
            stopped = true;
        }
        return !stopped;
    }

    /// One header line, CRLF included. A status line starts a new answer; the blank line ends
    /// its head. Interim (1xx) answers and redirects that curl follows are not the final one.
    bool headerLine(std::string_view line) {
        // With the line ending trimmed off, the line that closes a header block becomes empty,
        // which the test further down relies on.
        const auto text = util::Trim(line);
        if (text.starts_with("HTTP/")) {
            // Drops what an earlier answer left behind. Otherwise a redirect's Content-Length
            // could pass for that of the final answer.
            head = HttpHead{};
            hasLocation = false;
            const auto words = util::Split(text, " ");
            // For "HTTP/1.1 404 Not Found" the second word gives 404. If it does not parse, Status
            // keeps the 0 it was just reset to.
            if (words.size() >= 2) {
                std::from_chars(words[1].data(), words[1].data() + words[1].size(), head.Status);
            }
            const auto afterVersion = text.find(' ');
            head.StatusLine = afterVersion == std::string_view::npos
                                  ? std::string{}
                                  : std::string(util::Trim(text.substr(afterVersion + 1)));
            // "HTTP/2 200" has only two words and becomes "200 OK"; a code without a registered
            // phrase keeps the bare number.
            if (words.size() < 3 || words[2].empty()) {
                if (const auto reason = reasonPhrase(head.Status); !reason.empty()) {
                    head.StatusLine = fmt::format("{} {}", head.Status, reason);
                }
            }
            return true;
        }
        if (text.empty()) {
            const bool interim = head.Status >= 100 && head.Status < 200;
            // A 3xx answer without a Location, such as 304, leads nowhere and therefore counts as
            // final. When curl gives up on a redirect, no head is delivered and only the failure
            // is reported.
            const bool followed = head.Status >= 300 && head.Status < 400 && hasLocation;
            if (interim || followed) {
                return true;
            }
            return deliverHead();
        }
        // Only the first colon separates name from value, so a value may contain colons itself.
        // Lines without one are skipped, not treated as errors.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            return true;
        }
        const auto name = util::Trim(text.substr(0, colon));
        const auto value = util::Trim(text.substr(colon + 1));
        if (util::EqualsIgnoringAsciiCase(name, "Content-Type")) {
            head.ContentType = std::string(value);
        } else if (util::EqualsIgnoringAsciiCase(name, "Content-Length")) {
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number that fits: "1024" gives 1024, while "1024x" or an
            // overflowing value gives 0, the same as a missing header.
            head.ContentLength = ec == std::errc{} && end == value.data() + value.size() ? n : 0;
        } else if (util::EqualsIgnoringAsciiCase(name, "Location")) {
            hasLocation = true;
        }
        return true;
    }
};

// libcurl passes one complete header line per call, not null-terminated, so the length has to come
// from size * count. Returning a different count makes curl abort the transfer, which is how a
// refused head stops it before the body.
std::size_t onHeaderData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    return t->headerLine(std::string_view(data, n)) ? n : 0;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Normally the head was delivered at the blank line and this only repeats the verdict. If no
    // blank line came, the handler still sees the head before the first piece.
    if (!t->deliverHead()) {
        return 0;
    }
    // curl itself would report only a generic write error, so the handler's own error is kept here
    // for HttpGet to return.
    if (auto r = (*t->onBody)(std::string_view(data, n)); !r) {
        t->stopped = true;
        t->bodyError = r.error();
        return 0;
    }
    return n;
}

/// Returns the host of url when it lies under the reserved top-level name "invalid", which by
/// RFC 6761 never resolves and is answered at once without asking any name server.
std::optional<std::string> reservedInvalidHost(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    // A URL that does not parse is not judged here; the transfer itself then reports what is wrong
    // with it.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // curl allocated host, so it is copied and freed at once. The copy keeps the caller's spelling
    // for the error message; only the lowered one is compared.
    std::string name(host);
    curl_free(host);
    std::string lower = util::AsciiLower(name);
    // A fully qualified name may end in a dot: "Example.Invalid." is compared as "example.invalid"
    // and matches. "notinvalid" does not, because the suffix test includes the dot.
    if (lower.ends_with(".")) {
        lower.pop_back();
    }
    if (lower == "invalid" || lower.ends_with(".invalid")) {
        return name;
    }
    return std::nullopt;
}

}  // namespace

// Sets up one libcurl handle, runs it to the end on the calling thread and turns the result into
// an outcome. Both handlers run inside curl_easy_perform, or just after it for a head that was
// never closed, so whatever they capture need only live as long as this call.
HttpOutcome HttpGet(const HttpRequest& request, const HeadHandler& onHead,
                    const BodyHandler& onBody) {
    HttpOutcome outcome;
    // Decided before any handle exists: the outcome has a failure but no head, and neither handler
    // is called.
    if (const auto reserved = reservedInvalidHost(request.URL)) {
        outcome.Failure = util::Error{fmt::format("Could not resolve host: {}", *reserved)};
        return outcome;
    }
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        outcome.Failure = util::Error{"initialising the HTTPS client failed"};
        return outcome;
    }
    // curl keeps only a pointer to this list, so it must live until the transfer has ended.
    CurlList headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.Headers) {
        const std::string line = fmt::format("{}: {}", name, value);
        // curl copies the string, so line may go out of scope. On failure the old list is
        // untouched and still owned by headers.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            outcome.Failure = util::Error{"building the request headers failed"};
            return outcome;
        }
        // After the first append, grown is the same pointer that headers already holds. Ownership
        // has to be given up first, or reset would free the list it is about to keep.
        headers.release();
        headers.reset(grown);
    }

    Transfer transfer;
    transfer.onHead = &onHead;
    transfer.onBody = &onBody;
    // Starts out empty so that an unused buffer can be recognised after the transfer.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Verification stays on whatever the caller asks; code is fetched this way.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CABundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.CABundle.c_str());
        // Clears the default certificate directory too, so that the bundle replaces the system's
        // store and does not add to it. The cast is needed because a variadic call must receive a
        // real pointer.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // Redirects are followed, but never away from HTTPS.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // The option above governs the first URL, this one each redirect target; a plain http address
    // fails in either place.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Both limits hold together: a sender that keeps just above the stall rate must still end
    // within the whole-exchange limit. Connecting counts against the lower of the two.
    if (request.Timeout.count() > 0) {
        // curl reads this option as a long from a variadic call, hence the cast. Zero skips the
        // option, leaving the exchange without an overall limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
    }
    if (request.StallLimit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.StallLimit.count()));
        // Together with the time below: with the default of 60, an average under one byte a second
        // for 60 seconds ends the transfer.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.StallLimit.count()));
    }
    // A proxy's answer to CONNECT is not the service's: only the service's head is judged.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderData);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK && !transfer.headDelivered) {
        // An answer whose head never ended in a blank line (curl accepts some of those).
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.head.Status = status;
        // A status line already parsed is kept; only without one is the text built from curl's
        // code, for example "200 OK".
        if (transfer.head.StatusLine.empty()) {
            transfer.head.StatusLine = fmt::format("{} {}", status, reasonPhrase(status));
        }
        // Nothing is left to stop, so the result is ignored, but a refusal is still recorded in
        // stopped and reported below.
        transfer.deliverHead();
    }
    if (transfer.headDelivered) {
        // Filled in for failed transfers as well, so the caller can tell a failure before the head
        // from one during the body.
        outcome.Head = transfer.head;
    }
    outcome.StoppedByHandler = transfer.stopped;
    // The order matters: after a handler stops the transfer, code holds curl's write error. The
    // body handler's error takes its place, and a refused head leaves Failure empty, since that
    // stop was the caller's own choice.
    if (transfer.bodyError) {
        outcome.Failure = transfer.bodyError;
    } else if (code != CURLE_OK && !transfer.stopped) {
        // The buffer's text is more specific than the generic one for the code, but curl does not
        // fill it for every error.
        outcome.Failure = util::Error{errorText[0] != '\0' ? errorText : curl_easy_strerror(code)};
    }
    return outcome;
}

}  // namespace trevlin::selfupdater
