// Fuzz target for the reader of S3's answers, a peer's input: whatever the bytes, the texts it
// returns stay within their bounds, an upload id is printable ASCII, and nothing past the first
// MaxAnswerBytes changes an answer.
//
// Input: an answer body.
//
// fuzz-sources: storage/s3Xml.cpp
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/s3Xml.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;
namespace storage = trevlin::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const auto error = storage::ParseS3Error(xml);
    if (error) {
        Check(error->Code.size() <= storage::MaxElementText, "an error code past its bound");
        Check(error->Message.size() <= storage::MaxElementText, "an error message past its bound");
    }
    const auto id = storage::ParseUploadId(xml);
    if (id) {
        Check(!id->empty(), "an empty upload id");
        for (const char c : *id) {
            Check(c > ' ' && c <= '~', "an upload id with a character outside printable ASCII");
        }
    }
    for (const std::string_view name : {"Code", "Message", "UploadId", "ETag"}) {
        const auto text = storage::ElementText(xml, name);
        Check(!text || text->size() <= storage::MaxElementText, "an element text past its bound");
    }
    if (size <= storage::MaxAnswerBytes) {
        std::string longer(xml);
        longer.resize(storage::MaxAnswerBytes, ' ');
        longer += "<UploadId>late</UploadId><Error><Code>late</Code></Error>";
        const auto padded = storage::ParseUploadId(longer);
        Check(padded == storage::ParseUploadId(longer.substr(0, storage::MaxAnswerBytes)),
              "bytes past the bound changed the answer");
    }
    return 0;
}
