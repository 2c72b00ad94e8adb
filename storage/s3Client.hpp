// Requests to an S3 service through libcurl, signed with AWS Signature Version 4 by libcurl
// itself (CURLOPT_AWS_SIGV4). libcurl 7.88 signs the hash of an empty body unless the request
// carries x-amz-content-sha256, so every request sends the SHA-256 of its body, computed here
// from the file before it is sent. Bodies stream from the file: memory stays bounded whatever
// its size.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "storage/credentials.hpp"
#include "storage/s3Address.hpp"
#include "storage/s3Xml.hpp"

namespace trevlin::storage {

/// The largest single PUT; a larger file goes as a multipart upload of parts this size (the last
/// one smaller).
constexpr std::uint64_t MultipartThreshold = 64ULL * 1024 * 1024;

/// The most parts of one multipart upload (the service's limit).
constexpr std::uint64_t MaxParts = 10000;

/// Where and how requests go.
struct S3Settings {
    S3Destination Destination;
    S3Endpoint Endpoint;
    std::string Region;
    Credentials Keys;
    /// A CA bundle trusted instead of the system's store (AWS_CA_BUNDLE); empty: the system's.
    std::string CABundle;
};

/// Why an upload did not complete.
struct UploadFailure {
    /// "403 SignatureDoesNotMatch: <message>" for an answer of the store; the client's reason
    /// ("Couldn't connect to server") otherwise.
    std::string Text;
    /// The store answered and refused (as opposed to a store that could not be reached).
    bool Refused = false;
    /// The attempt was ended by a stop.
    bool Stopped = false;
};

/// Returns the lower-case hex SHA-256 of bytes.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

/// The SHA-256 of a whole file and of each of its parts.
struct FileDigests {
    std::string Whole;
    /// One per part of MultipartThreshold bytes; a single one for a file not above it.
    std::vector<std::string> Parts;
};

/// Reads file (size bytes) once through and returns its digests. Fails on a read error, or when
/// the file is not size bytes long any more.
[[nodiscard]] util::Result<FileDigests> DigestFile(platform::InputFile& file, std::uint64_t size,
                                                   const std::atomic<bool>& stop);

/// A client of one bucket. Blocks in each call for the whole exchange; stop (checked several
/// times a second while a request runs) ends it at once.
class S3Client {
public:
    S3Client(S3Settings settings, const std::atomic<bool>& stop);

    /// Uploads file (size bytes, digests as DigestFile made them) to key with the given header
    /// lines (x-amz-meta-...): one PUT up to MultipartThreshold, a multipart upload above it,
    /// aborted when a part or its completion fails. Returns nothing on success.
    [[nodiscard]] std::optional<UploadFailure> PutFile(
        const std::string& key, platform::InputFile& file, std::uint64_t size,
        const FileDigests& digests,
        const std::vector<std::pair<std::string, std::string>>& metadata);

    [[nodiscard]] const S3Settings& Settings() const { return settings; }

private:
    S3Settings settings;
    const std::atomic<bool>& stop;
};

}  // namespace trevlin::storage
