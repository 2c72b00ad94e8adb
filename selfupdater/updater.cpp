// The update check: encode the Code, ask the service, pick the first suitable newer release.
#include "selfupdater/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "selfupdater/http.hpp"
#include "util/log.hpp"
#include "util/semver.hpp"
#include "util/text.hpp"

namespace trevlin::selfupdater {
namespace {

// Asks the update service which releases exist and picks one for this client. GetUpdate turns the
// Code into JSON, wraps it in base64 for a request header, collects the answer through a
// size-bounded callback and walks the decoded list. Each stage returns at its first failure, with
// text that names the stage. The helpers here only encode or validate: one vets the request URL
// before it is used, another the path of the release about to be returned.
std::string base64(std::string_view data) {
    // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 10 bytes
    // need 4 * 4 + 1 = 17.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    // The returned count leaves out the NUL, so this cuts the spare byte; it would otherwise end
    // up in the header value.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

/// Checks that url is an absolute URL the client can send a request to.
util::Result<void> checkURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) {
        return util::Fail("out of memory");
    }
    // With flags 0 libcurl neither guesses a missing scheme nor accepts one it doesn't support, so
    // a BaseURL without a scheme fails here.
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
        return util::Fail(curl_url_strerror(rc));
    }
    return {};
}

}  // namespace

namespace internal {

// Each error is a clause about "it", which GetUpdate appends to its own message.
util::Result<void> checkReleasePath(std::string_view path) {
    // The base URL ends with its host (and port), so a path that starts with "/" cannot move the
    // download to another host; "@" would turn the base into user information, and the rest are
    // refused so that no URL parser's leniency can reinterpret what follows.
    if (!path.starts_with('/')) {
        return util::Fail("it does not start with \"/\"");
    }
    if (path.find('@') != std::string_view::npos) {
        return util::Fail("it holds \"@\"");
    }
    if (path.find('\\') != std::string_view::npos) {
        return util::Fail("it holds a backslash");
    }
    if (path.find("://") != std::string_view::npos) {
        return util::Fail("it holds a URL scheme");
    }
    for (const char c : path) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character; the cast lets UTF-8 through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f) {
            return util::Fail("it holds a blank or control character");
        }
    }
    return {};
}

}  // namespace internal

util::Result<std::optional<Release>> SelfUpdater::GetUpdate(std::string_view currentVersion,
                                                            const Code* code) {
    if (code == nullptr) {
        return util::Fail("code can't be nil");
    }
    if (code->Product.empty()) {
        return util::Fail(
            fmt::format("code must have a product name, code {}", code->ToValueString()));
    }
    auto json = code->ToJSON();
    if (!json) {
        return tl::unexpected(json.error());
    }
    // This local hides the function of the same name, hence the qualified call below.
    const std::string checkURL = BaseURL + "/assets/latest";
    if (auto valid = selfupdater::checkURL(checkURL); !valid) {
        return util::Fail(
            fmt::format("can't create request to endpoint {}, {}", checkURL, valid.error()));
    }

    HttpRequest request;
    request.URL = checkURL;
    // EVP_EncodeBlock writes no line breaks, so the JSON, whatever its length, stays one header
    // line.
    request.Headers.emplace_back("Code", base64(*json));
    request.CABundle = httpClient.CABundle;
    request.Timeout = httpClient.Timeout;
    std::string body;
    // Tells the callback's own refusal from a transport failure, since the two are reported
    // differently below.
    bool tooLarge = false;
    const auto outcome = HttpGet(
        request, [](const HttpHead&) { return true; },
        [&](std::string_view piece) -> util::Result<void> {
            // Checked before appending, so body never grows past the limit; an answer of exactly
            // 1048576 bytes still passes.
            if (body.size() + piece.size() > MaxCheckAnswerBytes) {
                tooLarge = true;
                return util::Fail(
                    fmt::format("answer is larger than {} bytes", MaxCheckAnswerBytes));
            }
            body.append(piece);
            return {};
        });
    // An oversized answer is passed over here so that its status is looked at first: an error
    // status of 400 or more is reported as such, however long its body.
    if (outcome.Failure && !tooLarge) {
        return util::Fail(fmt::format("can't do request {}, {}", checkURL, *outcome.Failure));
    }
    if (!outcome.Head) {
        return util::Fail(fmt::format("can't do request {}, no answer", checkURL));
    }
    if (outcome.Head->Status >= 400) {
        return util::Fail("400 response while self-update");
    }
    if (tooLarge) {
        return util::Fail(fmt::format("unmarshaling, {}", *outcome.Failure));
    }
    auto releases = DecodeReleases(body);
    if (!releases) {
        return util::Fail(fmt::format("unmarshaling, {}", releases.error()));
    }
    // An empty list ends the check before currentVersion is parsed, so a malformed one goes
    // unreported in that case.
    if (releases->empty()) {
        return std::optional<Release>{};
    }
    const auto current = util::ParseSemVer(currentVersion);
    if (!current) {
        return util::Fail(
            fmt::format("error making version from {}, {}", currentVersion, current.error()));
    }
    // The service's order decides between several newer releases: the first suitable one wins.
    for (auto& release : *releases) {
        const auto version = util::ParseSemVer(release.Version);
        if (!version) {
            // One unreadable version costs only its own entry; the rest of the list is still
            // considered.
            util::log::Debug("error making version from {}, {}", release.Version, version.error());
            continue;
        }
        // Only a strictly higher version counts. With 1.2.0 running and 1.2.0, 1.3.0, 1.4.0 listed
        // for this client, the result is 1.3.0.
        if (util::ComparePrecedence(*version, *current) > 0 && release.OS == code->OS &&
            release.Arch == code->Arch && release.Name == code->Product) {
            // A bad path fails the whole check instead of moving on to the next release. Releases
            // that don't suit are never tested.
            if (auto path = internal::checkReleasePath(release.Path); !path) {
                return util::Fail(
                    fmt::format("release {} has the path {}, not a path on the "
                                "update service: {}",
                                release.Version, util::Quote(release.Path), path.error()));
            }
            // Nothing is put between the two: the path brings the "/" that BaseURL must not end
            // with. The entry may be moved from, as the loop ends here.
            release.URL = BaseURL + release.Path;
            return std::optional<Release>(std::move(release));
        }
    }
    return std::optional<Release>{};
}

}  // namespace trevlin::selfupdater
