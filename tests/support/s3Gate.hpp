// The tests' S3 endpoint: a real HTTP (or HTTPS, with the test CA's certificate) server on
// 127.0.0.1 that checks each request's AWS Signature Version 4 on its own (canonical request,
// string to sign and signing key computed here from the request as received, the body's SHA-256
// compared with the header that the signature covers) and hands the requests that pass to an
// s3rver behind it, which keeps the objects but checks no signature. A request that fails gets
// S3's 403 SignatureDoesNotMatch answer.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/backgroundProgram.hpp"
#include "tests/support/tempDir.hpp"
#include "util/result.hpp"

namespace trevlin::test {

/// The keys the gate accepts.
inline constexpr const char* GateAccessKey = "AKIATREVLINTEST";
inline constexpr const char* GateSecretKey = "trevlin/test+secret";

/// Returns "" when the request's signature is right for secret, else why it is not. Checks that
/// host, x-amz-date, x-amz-content-sha256 and every x-amz-* header sent are signed, and that the
/// body's SHA-256 is the one signed.
[[nodiscard]] std::string CheckSignature(const httplib::Request& request,
                                         const std::string& accessKey, const std::string& secret);

/// Returns the lower-case hex SHA-256 of bytes.
[[nodiscard]] std::string Sha256Of(std::string_view bytes);

/// An s3rver (npm's, installed by scripts/s3-store.sh) on a free loopback port with the bucket
/// "reports", its data in a temporary directory.
class S3Store {
public:
    /// Fails when s3rver is not installed or does not come up; the caller skips then.
    [[nodiscard]] static util::Result<std::unique_ptr<S3Store>> Start();
    [[nodiscard]] int Port() const { return port; }
    /// The object's bytes, or absent when the store has none under key in bucket reports.
    [[nodiscard]] std::optional<std::string> Object(const std::string& key) const;
    /// The object's headers (x-amz-meta-...), or absent.
    [[nodiscard]] std::optional<httplib::Headers> Head(const std::string& key) const;
    /// The SHA-256 and size of the object, read as a stream; absent when there is none.
    [[nodiscard]] std::optional<std::pair<std::string, std::uint64_t>> Digest(
        const std::string& key) const;

private:
    S3Store() = default;
    std::unique_ptr<TempDir> data;
    std::optional<BackgroundProgram> program;
    int port = 0;
};

/// One request the gate saw.
struct GateRequest {
    std::string Method;
    std::string Target;
    /// "" when the signature was right, else why not.
    std::string Refusal;
    /// The headers the request says it signed (names lower case, values as sent), its
    /// x-amz-date, region and signature, for a second opinion on the signature.
    std::vector<std::pair<std::string, std::string>> SignedHeaders;
    std::string Date;
    std::string Region;
    std::string Signature;
};

/// Signs requests again with botocore (tests/support/sigv4Botocore.py) for url (scheme, host and
/// port) and the gate's keys; returns "" when botocore's signatures are the requests', else what
/// it said. Fails when python3 or botocore is missing.
[[nodiscard]] util::Result<std::string> BotocoreDisagreements(
    const std::vector<GateRequest>& requests, const std::string& url);

class S3Gate {
public:
    /// Serves HTTPS with the test CA's server certificate when tls is set. Forwards to store.
    S3Gate(const S3Store& store, bool tls = false);
    ~S3Gate();
    S3Gate(const S3Gate&) = delete;
    S3Gate& operator=(const S3Gate&) = delete;

    /// Binds 127.0.0.1 at port (0: any free port) and serves; returns whether it could.
    [[nodiscard]] bool Start(int port = 0);
    [[nodiscard]] int Port() const { return port; }
    /// "http://127.0.0.1:<port>" or "https://..."
    [[nodiscard]] std::string URL() const;
    [[nodiscard]] std::vector<GateRequest> Requests() const;

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    const S3Store& store;
    bool tls;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::vector<GateRequest> requests;
};

/// Returns a loopback port that was free a moment ago.
[[nodiscard]] int FreeLoopbackPort();

}  // namespace trevlin::test
