// Reading the few XML answers of an S3 service this tool needs: an error's code and message, and
// the upload id of a new multipart upload. The service is a peer on the network, so its answer is
// hostile input: the reader takes at most MaxAnswerBytes, only elements without attributes that
// matter, and never resolves entities beyond the five predefined ones and character references.
// It is no general XML parser: it finds the text of a named element.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevlin::storage {

/// The most bytes of an answer body that are kept and read; the rest is dropped.
constexpr std::size_t MaxAnswerBytes = 64 * 1024;

/// The longest element text returned; a longer one is cut to this many bytes.
constexpr std::size_t MaxElementText = 1024;

/// Returns the text of the first element named name (no namespace prefix, matched exactly) in
/// xml, with the predefined entities and character references decoded; absent when there is no
/// such element, it is not closed, or its text holds markup (a nested element, a comment, a
/// CDATA section). Only the first MaxAnswerBytes of xml are looked at.
[[nodiscard]] std::optional<std::string> ElementText(std::string_view xml, std::string_view name);

/// An S3 error answer: <Error><Code>..</Code><Message>..</Message></Error>.
struct S3Error {
    std::string Code;
    std::string Message;
};

/// Returns the error xml holds: its Code and Message when the document's root element is Error
/// (S3 can send one with status 200, as the answer of a completed multipart upload); absent
/// otherwise.
[[nodiscard]] std::optional<S3Error> ParseS3Error(std::string_view xml);

/// Returns the UploadId of an InitiateMultipartUploadResult; absent without one, or when it is
/// empty or holds characters outside printable ASCII.
[[nodiscard]] std::optional<std::string> ParseUploadId(std::string_view xml);

}  // namespace trevlin::storage
