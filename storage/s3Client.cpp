// The S3 exchanges: PUT of a whole file, and the multipart upload (initiate, parts, complete,
// abort on failure). libcurl signs each request; this file hands it the body's hash.
#include "storage/s3Client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/text.hpp"

namespace trevlin::storage {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The SHA-256 of an empty body.
constexpr std::string_view emptyBodyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

/// The longest ETag accepted from the store; S3's are 34 characters, quotes included.
constexpr std::size_t maxETag = 256;

// Uploads a file to an S3 store in one PUT or in parts, each request signed over a SHA-256 known
// beforehand. DigestFile therefore runs first, and PutFile must get its result for the same file
// and size, since both cut the file at multiples of MultipartThreshold. Each request goes through
// exchange, whose libcurl callbacks share one Transfer: they read the file range, collect the
// answer and watch the stop flag. Failures come back as values in Answer, and PutFile passes on
// the first one without retrying.
std::string hexOf(const unsigned char* bytes, unsigned int size) {
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

/// A running SHA-256.
class Digest {
public:
    // A failed set-up is only remembered in ok; Finish is where the caller learns of it.
    Digest() : context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    }
    void Add(std::string_view bytes) {
        // Once ok is false it stays false and OpenSSL isn't called again, so a missed piece can't
        // yield a plausible digest.
        ok = ok && EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1;
    }
    // To be called once: a finalised context takes no more data until it is initialised again,
    // which is why DigestFile builds a new Digest for each part.
    [[nodiscard]] util::Result<std::string> Finish() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int size = 0;
        if (!ok || EVP_DigestFinal_ex(context.get(), out.data(), &size) != 1) {
            return util::Fail("computing a SHA-256 failed");
        }
        return hexOf(out.data(), size);
    }

private:
    DigestContext context;
    bool ok = false;
};

/// What a request sends: nothing, a text, or a range of a file.
struct Body {
    // Sent by POST only, while the three fields below serve PUT. It is a view, so its owner must
    // outlive the exchange.
    std::string_view Text;
    platform::InputFile* File = nullptr;
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
};

/// What the store answered.
struct Answer {
    // Stays 0 when the transfer ends before any response arrives.
    long Status = 0;
    std::string Body;
    std::string ETag;
    // When set, the other fields may be incomplete; callers test it before they use the body or
    // the ETag.
    std::optional<UploadFailure> Failure;
};

// What the callbacks of one request share. The pointers lead to the arguments and locals of
// exchange, so it is valid only during that call.
struct Transfer {
    const Body* body = nullptr;
    std::uint64_t sent = 0;
    Answer* answer = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool readFailed = false;
};

// Gives libcurl the next piece of the file range; returning 0 means the body is complete.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::uint64_t left = t->body->Length - t->sent;
    // Capped by what is left of the signed range, so bytes added to the file after hashing are not
    // sent.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    if (want == 0) {
        return 0;
    }
    auto n = t->body->File->ReadAt(t->body->Offset + t->sent, std::span<char>(buffer, want));
    if (!n || *n == 0) {
        // The file shrank or cannot be read: the body would not match its signed hash.
        t->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    // ReadAt may return less than was asked for; the next call goes on from the bytes really read.
    t->sent += *n;
    return *n;
}

// Keeps at most MaxAnswerBytes of the answer but reports all of it as taken, because libcurl
// treats any other count as a write error and would end the transfer.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string& body = t->answer->Body;
    if (body.size() < MaxAnswerBytes) {
        body.append(data, std::min(n, MaxAnswerBytes - body.size()));
    }
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line = util::Trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // A status line starts a new response, for instance the final one after "100 Continue"; an
        // ETag from an earlier one must not survive.
        t->answer->ETag.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        util::EqualsIgnoringAsciiCase(util::Trim(line.substr(0, colon)), "ETag")) {
        const std::string_view value = util::Trim(line.substr(colon + 1));
        // Blanks, control characters and bytes outside ASCII rule the value out. A refused ETag
        // stays empty, which PutFile treats as missing when it belongs to a part.
        const bool printable =
            std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c <= '~'; });
        if (printable && value.size() <= maxETag) {
            t->answer->ETag = std::string(value);
        }
    }
    return n;
}

// A result other than 0 makes libcurl end the transfer. It calls this about once a second even
// when no data moves, so a stop also ends a stalled request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

/// The line a refusal is logged with: "403 SignatureDoesNotMatch: <message>".
std::string refusalText(long status, std::string_view body) {
    // The code and message come from the store, so control characters are escaped before they
    // reach a log.
    if (const auto error = ParseS3Error(body)) {
        return fmt::format("{} {}: {}", status, util::EscapeControls(error->Code),
                           util::EscapeControls(error->Message));
    }
    return fmt::format("{} (no S3 error in the answer)", status);
}

/// Sends one signed request and returns the answer; a failure for a transport error, a stop,
/// or an answer outside 2xx (or a 2xx whose body is an S3 error).
Answer exchange(const S3Settings& settings, const std::atomic<bool>& stop, std::string_view method,
                const std::string& url, const Headers& extra, std::string_view payloadHash,
                const Body& body) {
    Answer answer;
    // A new handle for each request: no option carries over from the last one, at the price of a
    // new connection each time.
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        answer.Failure = UploadFailure{"initialising the HTTP client failed", false, false};
        return answer;
    }
    CurlList headers(nullptr, curl_slist_free_all);
    // libcurl's signing takes the payload hash from this header; a file body is streamed, so its
    // hash has to be known before sending.
    Headers lines = {{"x-amz-content-sha256", std::string(payloadHash)}};
    if (!settings.Keys.SessionToken.empty()) {
        lines.emplace_back("x-amz-security-token", settings.Keys.SessionToken);
    }
    lines.insert(lines.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : lines) {
        const std::string line = fmt::format("{}: {}", name, value);
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // On failure libcurl leaves the old list untouched, and headers still owns and frees it.
        if (grown == nullptr) {
            answer.Failure = UploadFailure{"building the request headers failed", false, false};
            return answer;
        }
        // Append returns the head of the list, from the second line on the same pointer as before.
        // A reset without this release would free the list that is being kept.
        headers.release();
        headers.reset(grown);
    }
    Transfer transfer{&body, 0, &answer, &stop};
    // Starts empty so that the error branch can tell whether libcurl wrote a message.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    const std::string sigv4 = fmt::format("aws:amz:{}:s3", settings.Region);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    // With SigV4 the user name and password options carry the key id and the secret.
    curl_easy_setopt(h, CURLOPT_USERNAME, settings.Keys.AccessKeyId.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings.Keys.SecretAccessKey.c_str());
    // As for updates: the peer's certificate and name are always verified.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.CABundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.CABundle.c_str());
        // Clears libcurl's built-in certificate directory, which would otherwise be trusted
        // alongside the bundle. The cast is needed because the function is variadic.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // Only the endpoint's own scheme, and no redirect: a signed request goes nowhere else.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.Endpoint.Scheme.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    // Less than 1 byte a second for 60 seconds ends the transfer. There is no limit on the total
    // time, so a large upload may take as long as it keeps moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Despite its name this switches the progress callback on; with the default of 1 the stop flag
    // would not be watched.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        // Gives the request a Content-Length. For an empty file it is 0 and onRead ends the body
        // at once.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.Length));
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl doesn't copy this text, so it must stay alive until the transfer ends. The
        // explicit size is needed as a view has no NUL, and a size of 0 makes the POST that starts
        // a multipart upload an empty one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.Text.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Text.size()));
    } else {
        // The temporary string is enough, as libcurl copies it. Such a request sends no body,
        // whatever the argument holds.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.Status);
    if (code != CURLE_OK) {
        UploadFailure failure;
        failure.Stopped = stop.load();
        // The order matters: a stop and a failed read both reach libcurl as an aborted callback,
        // so its own message would hide the cause.
        failure.Text = failure.Stopped        ? std::string("stopped")
                       : transfer.readFailed  ? std::string("the file changed while it was sent")
                       : errorText[0] != '\0' ? std::string(errorText)
                                              : std::string(curl_easy_strerror(code));
        answer.Failure = failure;
        return answer;
    }
    // The body is checked even on success, because S3 can answer 200 to a completion and still
    // report an error in the XML.
    if (answer.Status < 200 || answer.Status > 299 || ParseS3Error(answer.Body)) {
        answer.Failure = UploadFailure{refusalText(answer.Status, answer.Body), true, false};
    }
    return answer;
}

// ETags arrive with their quotes, so "abc" in quotes becomes &quot;abc&quot; in the completion
// request.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
    Digest digest;
    digest.Add(bytes);
    // A digest that failed gives an empty string instead of an error.
    return digest.Finish().value_or("");
}

// Computes the hash of the whole file and of each part in one pass. With T for MultipartThreshold,
// a size of 2.5 T gives three part hashes and a size up to T gives one, equal to the whole. An
// empty file skips the loop and still gets one entry, the hash of no bytes.
util::Result<FileDigests> DigestFile(platform::InputFile& file, std::uint64_t size,
                                     const std::atomic<bool>& stop) {
    FileDigests digests;
    Digest whole;
    std::optional<Digest> part(std::in_place);
    std::uint64_t inPart = 0;
    std::uint64_t offset = 0;
    std::vector<char> buffer(256 * 1024);
    while (offset < size) {
        // Looked at before each buffer, so a stop waits for one read at most.
        if (stop.load()) {
            return util::Fail("stopped");
        }
        // The third bound ends a read at the part's border, so no buffer ever holds bytes of two
        // parts.
        const std::uint64_t want =
            std::min<std::uint64_t>({buffer.size(), size - offset, MultipartThreshold - inPart});
        auto n = file.ReadAt(offset, std::span<char>(buffer.data(), want));
        if (!n) {
            return tl::unexpected(n.error());
        }
        // Without this check a file that shrank would keep the loop running forever, as offset
        // would stop advancing.
        if (*n == 0) {
            return util::Fail("the file became shorter while it was read");
        }
        const std::string_view bytes(buffer.data(), *n);
        whole.Add(bytes);
        part->Add(bytes);
        offset += *n;
        inPart += *n;
        // The last part is left to the code after the loop. Without the second condition a size of
        // exactly 2 T would give a third, empty part.
        if (inPart == MultipartThreshold && offset < size) {
            auto done = part->Finish();
            if (!done) {
                return tl::unexpected(done.error());
            }
            digests.Parts.push_back(*done);
            part.emplace();
            inPart = 0;
        }
    }
    auto last = part->Finish();
    auto all = whole.Finish();
    if (!last || !all) {
        return util::Fail("computing a SHA-256 failed");
    }
    digests.Parts.push_back(*last);
    digests.Whole = *all;
    return digests;
}

S3Client::S3Client(S3Settings s3, const std::atomic<bool>& stopFlag)
    : settings(std::move(s3)), stop(stopFlag) {}

// Chooses by size between one PUT and a multipart upload. Empty means that the object was stored;
// a failure says what ended the upload.
std::optional<UploadFailure> S3Client::PutFile(const std::string& key, platform::InputFile& file,
                                               std::uint64_t size, const FileDigests& digests,
                                               const Headers& metadata) {
    const std::string& bucket = settings.Destination.Bucket;
    // These headers go with the request that creates the object, the single PUT or the start of a
    // multipart upload, and not with the parts.
    Headers headers = metadata;
    headers.emplace_back("Content-Type", "application/octet-stream");
    if (size <= MultipartThreshold) {
        // At this size the only part is the whole file, so its hash signs the entire body.
        const Body body{{}, &file, 0, size};
        return exchange(settings, stop, "PUT", ObjectURL(settings.Endpoint, bucket, key), headers,
                        digests.Parts.front(), body)
            .Failure;
    }
    // Rounds up: with T for the threshold, 2 T + 1 bytes make 3 parts.
    const std::uint64_t parts = (size + MultipartThreshold - 1) / MultipartThreshold;
    // The second comparison also keeps the index into digests.Parts within range in the loop
    // below.
    if (parts > MaxParts || digests.Parts.size() != parts) {
        return UploadFailure{fmt::format("the file of {} bytes has too many parts", size), false,
                             false};
    }
    // The query is written as the signature canonicalises it: "uploads=" with its "=".
    const Answer started =
        exchange(settings, stop, "POST", ObjectURL(settings.Endpoint, bucket, key, "uploads="),
                 headers, emptyBodyHash, Body{});
    // No abort here, as without an upload id there is nothing to name in one.
    if (started.Failure) {
        return started.Failure;
    }
    const auto uploadId = ParseUploadId(started.Body);
    if (!uploadId) {
        return UploadFailure{"the store's answer to a multipart upload holds no UploadId", true,
                             false};
    }
    // The id is the store's own text and may hold characters with a meaning in a query, so "/" is
    // encoded as well.
    const std::string idQuery = "uploadId=" + UriEncode(*uploadId, false);
    const auto abort = [&](UploadFailure failure) {
        // A stop leaves the parts to the service's own clean-up (a lifecycle rule): the abort
        // would delay it, and it is itself ended by a stop.
        if (!failure.Stopped) {
            (void)exchange(settings, stop, "DELETE",
                           ObjectURL(settings.Endpoint, bucket, key, idQuery), {}, emptyBodyHash,
                           Body{});
        }
        // The outcome of the DELETE is dropped: the caller gets the failure that ended the upload,
        // not one from cleaning up.
        return failure;
    };
    std::string complete = "<CompleteMultipartUpload>";
    for (std::uint64_t part = 0; part < parts; ++part) {
        const std::uint64_t offset = part * MultipartThreshold;
        // The last part takes what remains: for 2.5 T the offsets are 0, T and 2 T and the lengths
        // T, T and T / 2, the same cuts that DigestFile hashed.
        const Body body{{}, &file, offset, std::min(MultipartThreshold, size - offset)};
        // Sorted as the signature wants the query: partNumber before uploadId.
        const std::string query = fmt::format("partNumber={}&{}", part + 1, idQuery);
        const Answer sent =
            exchange(settings, stop, "PUT", ObjectURL(settings.Endpoint, bucket, key, query), {},
                     digests.Parts[part], body);
        if (sent.Failure) {
            return abort(*sent.Failure);
        }
        // The completion has to name every part by its ETag, so a part without one can't be used
        // even though the store accepted it.
        if (sent.ETag.empty()) {
            return abort(UploadFailure{
                fmt::format("the store's answer to part {} holds no ETag", part + 1), true, false});
        }
        // Parts are listed in the order sent, which gives the ascending numbers that S3 demands.
        // Numbering starts at 1.
        complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part + 1,
                                xmlEscaped(sent.ETag));
    }
    complete += "</CompleteMultipartUpload>";
    // Only a view of complete, which must therefore not change until the exchange is over.
    const Body body{complete};
    const Answer done =
        exchange(settings, stop, "POST", ObjectURL(settings.Endpoint, bucket, key, idQuery),
                 {{"Content-Type", "application/xml"}}, Sha256Hex(complete), body);
    // Until the completion succeeds no object exists under the key, so a failure here is aborted
    // like that of a part.
    if (done.Failure) {
        return abort(*done.Failure);
    }
    return std::nullopt;
}

}  // namespace trevlin::storage
