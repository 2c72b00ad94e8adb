// The signature-checking S3 endpoint of the upload tests, and the s3rver behind it.
#include "tests/support/s3Gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/runProgram.hpp"
#include "util/text.hpp"

namespace trevlin::test {
namespace {

// Stands in for S3 in the upload tests and checks the signature of what it receives. S3Store runs
// s3rver on a loopback port with a "reports" bucket, and S3Gate listens in front of it. For each
// request the gate recomputes the signature with CheckSignature, records the request with the
// verdict, then either answers 403 or forwards it to the store and relays the answer. Recorded
// requests are shared between the server's threads and the test under a mutex, and
// BotocoreDisagreements can put them to a Python script for a second opinion. The store must be
// started before the gate can forward to it.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, in lower case: byte 0x4f gives "4f". Hashes and signatures are compared
        // as text, so the case matters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Returns the 32 raw bytes, not hex, because CheckSignature uses one result as the key of the next
// call. The explicit size matters, as the bytes may include zeros.
std::string hmac(const std::string& key, const std::string& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two hex digits after the sign; anything else is copied unchanged, so "100%" and
        // "%zz" stay as they are. "%2F" gives 2 * 16 + 15 = 47, which is "/".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

/// AWS's encoding for the canonical request, written from its documentation.
std::string awsEncoded(std::string_view text, bool path) {
    std::string out;
    for (const char c : text) {
        // isalnum is undefined for negative values, and the shifts below need an unsigned byte, so
        // bytes above 127 must be converted first.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~' ||
            (path && c == '/')) {
            out += c;
        } else {
            // The canonical form wants upper-case digits, unlike hex() above: a space becomes
            // "%20", and a "/" outside a path becomes "%2F".
            static constexpr char digits[] = "0123456789ABCDEF";
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

// Puts a header value in canonical form: the ends are trimmed and inner runs of spaces and tabs
// become one space, so "a \t b" gives "a b". The space is written when the next character arrives,
// so none can trail.
std::string collapsed(std::string_view value) {
    const std::string_view trimmed = util::Trim(value);
    std::string out;
    bool space = false;
    for (const char c : trimmed) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string Sha256Of(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
    return hex(out.data(), size);
}

// Returns an empty string when the signature holds, otherwise the reason for the first check that
// failed. The structural checks come first, since the signature computation below relies on the
// scope having five parts.
std::string CheckSignature(const httplib::Request& request, const std::string& accessKey,
                           const std::string& secret) {
    const std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view algorithm = "AWS4-HMAC-SHA256 ";
    if (!std::string_view(authorization).starts_with(algorithm)) {
        return "no AWS4-HMAC-SHA256 Authorization header";
    }
    std::map<std::string, std::string> fields;
    for (const std::string& part :
         util::Split(std::string_view(authorization).substr(algorithm.size()), ",")) {
        const std::string_view field = util::Trim(part);
        // Splits at the first "=", so a value may itself contain that sign.
        const auto equals = field.find('=');
        if (equals != std::string_view::npos) {
            fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
        }
    }
    // The scope reads key/date/region/service/terminator. A missing Credential field reads as an
    // empty string here, which cannot yield five parts and is refused.
    const auto scope = util::Split(fields["Credential"], "/");
    if (scope.size() != 5 || scope[0] != accessKey || scope[3] != "s3" ||
        scope[4] != "aws4_request") {
        return "bad Credential " + fields["Credential"];
    }
    const std::string date = request.get_header_value("x-amz-date");
    // The header holds a full timestamp and the scope just the day, so the day must be its prefix.
    if (!std::string_view(date).starts_with(scope[1])) {
        return "x-amz-date does not match the scope's date";
    }
    const std::string payloadHash = request.get_header_value("x-amz-content-sha256");
    // The hash must be of the actual body, so a placeholder such as UNSIGNED-PAYLOAD is refused
    // too.
    if (payloadHash != Sha256Of(request.body)) {
        return "x-amz-content-sha256 is not the body's SHA-256";
    }
    const auto signedNames = util::Split(fields["SignedHeaders"], ";");
    // Compares exactly, so the names in SignedHeaders must be in lower case.
    const auto isSigned = [&](const std::string& name) {
        return std::find(signedNames.begin(), signedNames.end(), name) != signedNames.end();
    };
    for (const char* needed : {"host", "x-amz-date", "x-amz-content-sha256"}) {
        if (!isSigned(needed)) {
            return std::string(needed) + " is not signed";
        }
    }
    for (const auto& [name, value] : request.headers) {
        const std::string lower = util::AsciiLower(name);
        if (lower.starts_with("x-amz-") && !isSigned(lower)) {
            return lower + " is sent but not signed";
        }
    }
    // The canonical request, from the request as received.
    const std::string_view target = request.target;
    const auto question = target.find('?');
    // Without a "?" the position is npos and substr takes the whole target as the path.
    const std::string_view rawPath = target.substr(0, question);
    const std::string_view rawQuery =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    std::vector<std::pair<std::string, std::string>> query;
    if (!rawQuery.empty()) {
        for (const std::string& pair : util::Split(rawQuery, "&")) {
            const auto equals = pair.find('=');
            // A parameter without "=" gets an empty value, so "?uploads" becomes "uploads=" in the
            // canonical query.
            const std::string name = percentDecoded(std::string_view(pair).substr(0, equals));
            const std::string value =
                equals == std::string::npos
                    ? std::string()
                    : percentDecoded(std::string_view(pair).substr(equals + 1));
            // Decoding first and encoding again gives one spelling whatever the client sent:
            // "a%2fb" and "a/b" both become "a%2Fb".
            query.emplace_back(awsEncoded(name, false), awsEncoded(value, false));
        }
    }
    // The order is by encoded name, then encoded value, so sorting has to follow the encoding.
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const auto& [name, value] : query) {
        canonicalQuery += (canonicalQuery.empty() ? "" : "&") + name + "=" + value;
    }
    std::string canonicalHeaders;
    // Follows the order given in SignedHeaders, because the same list is repeated in the canonical
    // request.
    for (const std::string& name : signedNames) {
        canonicalHeaders += name + ":" + collapsed(request.get_header_value(name.c_str())) + "\n";
    }
    // canonicalHeaders already ends in a newline; the extra one makes the blank line that must
    // separate it from the signed names. The path is encoded once, as S3 signing requires, and
    // keeps its slashes.
    const std::string canonical =
        request.method + "\n" + awsEncoded(percentDecoded(rawPath), true) + "\n" + canonicalQuery +
        "\n" + canonicalHeaders + "\n" + fields["SignedHeaders"] + "\n" + payloadHash;
    const std::string credentialScope = scope[1] + "/" + scope[2] + "/" + scope[3] + "/" + scope[4];
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + date + "\n" + credentialScope + "\n" + Sha256Of(canonical);
    // Derives the signing key step by step: the secret signs the date, that result signs the
    // region, then the service, then the terminator. Changing the order changes the key.
    std::string key = hmac("AWS4" + secret, scope[1]);
    key = hmac(key, scope[2]);
    key = hmac(key, scope[3]);
    key = hmac(key, scope[4]);
    const std::string signature = hmac(key, toSign);
    if (hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) !=
        fields["Signature"]) {
        return "the signature does not match";
    }
    return "";
}

// Sends the recorded requests as a JSON array to the script's standard input. An empty string
// means agreement, other text is the script's output about a disagreement, and a failure means the
// comparison could not be made.
util::Result<std::string> BotocoreDisagreements(const std::vector<GateRequest>& requests,
                                                const std::string& url) {
    nlohmann::json items = nlohmann::json::array();
    for (const GateRequest& request : requests) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : request.SignedHeaders) {
            headers[name] = value;
        }
        items.push_back({{"method", request.Method},
                         {"url", url + request.Target},
                         {"headers", headers},
                         {"date", request.Date},
                         {"region", request.Region},
                         {"key", GateAccessKey},
                         {"secret", GateSecretKey},
                         {"signature", request.Signature}});
    }
    RunOptions options;
    options.Stdin = items.dump();
    const RunResult run =
        RunProgram("python3", {TREVLIN_SOURCE_DIR "/tests/support/sigv4Botocore.py"}, options);
    if (run.ExitStatus == 0) {
        return std::string();
    }
    // RunProgram reports 127 when python3 cannot be started. A script killed by a signal has no
    // exit status, so it falls through and its output counts as a disagreement.
    if (run.ExitStatus == 77 || run.ExitStatus == 127) {
        return util::Fail(run.Out + run.Err);
    }
    return run.Out + run.Err;
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice. Returns 0 on
// failure. The port is free again once the socket closes, so it is a candidate and not a
// reservation.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

util::Result<std::unique_ptr<S3Store>> S3Store::Start() {
    const std::string program = TREVLIN_SOURCE_DIR "/tests/fixtures/s3/node_modules/.bin/s3rver";
    if (!std::filesystem::exists(program)) {
        return util::Fail("s3rver is not installed (scripts/s3-store.sh installs it)");
    }
    std::unique_ptr<S3Store> store(new S3Store());
    store->data = std::make_unique<TempDir>();
    // Another process may take the port before s3rver binds it, so each attempt asks for a new
    // one. With 60 seconds per attempt, giving up can take about 300 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        store->port = FreeLoopbackPort();
        auto started = BackgroundProgram::Start(
            program, {"-d", store->data->Path(), "-a", "127.0.0.1", "-p",
                      std::to_string(store->port), "--silent", "--configure-bucket", "reports"});
        // A program that cannot be started will not start on another port either, so this returns
        // without a further attempt.
        if (!started) {
            return tl::unexpected(started.error());
        }
        store->program.emplace(std::move(*started));
        httplib::Client client("127.0.0.1", store->port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Being able to connect is not enough: the store counts as ready once the bucket
            // itself answers 200.
            if (auto answer = client.Get("/reports"); answer && answer->status == 200) {
                return store;
            }
            if (::kill(store->program->Pid(), 0) != 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        store->program.reset();
    }
    return util::Fail("s3rver did not come up");
}

// Holds the whole object in memory; Digest suits large ones better. An unreachable store and a
// missing object both give nullopt.
std::optional<std::string> S3Store::Object(const std::string& key) const {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get(("/reports/" + key).c_str());
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    return answer->body;
}

std::optional<httplib::Headers> S3Store::Head(const std::string& key) const {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Head(("/reports/" + key).c_str());
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    return answer->headers;
}

// Hashes the object as it arrives instead of holding it, and returns the SHA-256 in hex with the
// size in bytes.
std::optional<std::pair<std::string, std::uint64_t>> S3Store::Digest(const std::string& key) const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::uint64_t size = 0;
    auto answer = client.Get(("/reports/" + key).c_str(), [&](const char* bytes, std::size_t n) {
        EVP_DigestUpdate(context.get(), bytes, n);
        size += n;
        return true;
    });
    // Checked after the transfer, so the bytes of an error answer may have been hashed, but that
    // digest is never returned.
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), out.data(), &length);
    return std::make_pair(hex(out.data(), length), size);
}

S3Gate::S3Gate(const S3Store& backing, bool secure) : store(backing), tls(secure) {
    if (tls) {
        server = std::make_unique<httplib::SSLServer>(TREVLIN_TEST_TLS_DIR "/server.pem",
                                                      TREVLIN_TEST_TLS_DIR "/server.key");
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // SO_REUSEADDR lets a gate bind a fixed port again while old connections on it are still in
    // TIME_WAIT, as when a test restarts the gate on the same port.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server->Put(".*", handler);
    server->Post(".*", handler);
    server->Delete(".*", handler);
    server->Get(".*", handler);
}

S3Gate::~S3Gate() {
    // The thread uses server and the handler uses this object, so both must be finished before the
    // members go. A gate whose bind failed has no thread to stop.
    if (thread.joinable()) {
        server->stop();
        thread.join();
    }
}

// Takes a free port when wanted is 0, otherwise exactly that port. Binding happens before the
// thread starts, so a port conflict shows in the result and port is set when this returns true.
bool S3Gate::Start(int wanted) {
    if (wanted == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            return false;
        }
    } else {
        if (!server->bind_to_port("127.0.0.1", wanted)) {
            return false;
        }
        port = wanted;
    }
    thread = std::thread([this] { server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the server really runs, so a test can connect right after a true result. After a
    // false one from here the thread exists, and the destructor joins it.
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server->is_running();
}

// Meaningful after a successful Start, which sets port.
std::string S3Gate::URL() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::vector<GateRequest> S3Gate::Requests() const {
    // Returns a copy made under the lock, so the caller can read it while the gate goes on
    // serving; later requests do not appear in it.
    const std::lock_guard lock(mutex);
    return requests;
}

void S3Gate::handle(const httplib::Request& request, httplib::Response& response) {
    const std::string refusal = CheckSignature(request, GateAccessKey, GateSecretKey);
    {
        // Refused requests are recorded too; for an accepted one the refusal text is empty.
        GateRequest seen{request.method, request.target, refusal, {}, {}, {}, {}};
        const std::string authorization = request.get_header_value("Authorization");
        // The algorithm name is still in front of the first part, so Credential is searched for
        // inside the part, while the other two fields must begin theirs. The offsets 14, 10 and 11
        // are the lengths of the labels with their "=".
        for (const std::string& part : util::Split(authorization, ",")) {
            const std::string_view field = util::Trim(part);
            if (field.starts_with("SignedHeaders=")) {
                for (const std::string& name : util::Split(field.substr(14), ";")) {
                    seen.SignedHeaders.emplace_back(name, request.get_header_value(name.c_str()));
                }
            } else if (field.starts_with("Signature=")) {
                seen.Signature = std::string(field.substr(10));
            } else if (const auto at = field.find("Credential="); at != std::string_view::npos) {
                const auto scope = util::Split(field.substr(at + 11), "/");
                seen.Region = scope.size() > 2 ? scope[2] : "";
            }
        }
        seen.Date = request.get_header_value("x-amz-date");
        // The lock covers just the insertion and ends with this block, so a slow transfer to the
        // store does not hold up Requests(). Recording comes before the answer, so a client that
        // has its response can rely on finding the request there.
        const std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
    }
    if (!refusal.empty()) {
        response.status = 403;
        response.set_content(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
            "<Message>The request signature we calculated does not match the signature you "
            "provided. Check your key and signing method.</Message><RequestId>1</RequestId>"
            "</Error>",
            "application/xml");
        return;
    }
    // s3rver knows only its own keys: the signature checked here is not handed on.
    httplib::Client client("127.0.0.1", store.Port());
    client.set_read_timeout(300);
    client.set_write_timeout(300);
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) {
        const std::string lower = util::AsciiLower(name);
        // The client sets host and content-length itself, and the content type is passed
        // separately below. The remote and local entries are added by httplib on receipt and were
        // never sent by the caller.
        if (lower != "host" && lower != "content-length" && lower != "expect" &&
            lower != "remote_addr" && lower != "remote_port" && lower != "local_addr" &&
            lower != "local_port" && lower != "content-type" && lower != "authorization") {
            headers.emplace(name, value);
        }
    }
    const std::string type = request.get_header_value("Content-Type");
    // contentType may point into type, which therefore has to live until the request has been
    // sent.
    const char* contentType = type.empty() ? "application/octet-stream" : type.c_str();
    httplib::Result answer =
        request.method == "PUT"
            ? client.Put(request.target.c_str(), headers, request.body, contentType)
        : request.method == "POST"
            ? client.Post(request.target.c_str(), headers, request.body, contentType)
        : request.method == "DELETE" ? client.Delete(request.target.c_str(), headers)
                                     : client.Get(request.target.c_str(), headers);
    // No HTTP answer at all from the store becomes 502, which a test can tell from the 403 of a
    // bad signature.
    if (!answer) {
        response.status = 502;
        return;
    }
    response.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
        const std::string lower = util::AsciiLower(name);
        // Just the S3-specific headers are copied; httplib writes its own length and connection
        // headers for this response, and the content type goes with the body below.
        if (lower == "etag" || lower.starts_with("x-amz-")) {
            response.set_header(name, value);
        }
    }
    response.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
}

}  // namespace trevlin::test
