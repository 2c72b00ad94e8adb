// The reader of S3's answers, on real answers and on hostile ones.
#include "storage/s3Xml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevlin::storage {
namespace {

TEST(S3Xml, ErrorAnswers) {
    const struct {
        std::string xml;
        std::optional<std::string> code;
        std::optional<std::string> message;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
         "<Message>The request signature we calculated does not match</Message>"
         "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
         "SignatureDoesNotMatch", "The request signature we calculated does not match"},
        // A completed multipart upload can fail with status 200 and this body.
        {"<?xml version=\"1.0\"?>\r\n<!-- x -->\n<Error>\n  <Code>InternalError</Code>\n  "
         "<Message>We encountered an internal error. Please try again.</Message>\n</Error>",
         "InternalError", "We encountered an internal error. Please try again."},
        {"<Error><Code>AccessDenied</Code><Message>a &lt;b&gt; &amp; &quot;c&quot; &#65;&#x42;"
         "</Message></Error>",
         "AccessDenied", "a <b> & \"c\" AB"},
        // No message at all.
        {"<Error><Code>NoSuchBucket</Code></Error>", "NoSuchBucket", ""},
        // Not an error document: a success answer that mentions Error deeper down.
        {"<CompleteMultipartUploadResult><Error><Code>X</Code></Error>"
         "</CompleteMultipartUploadResult>",
         std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"<", std::nullopt, std::nullopt},
        {"<Error", std::nullopt, std::nullopt},
        // Markup inside the text, an unknown entity, an unclosed element, a bad reference.
        {"<Error><Code><b>x</b></Code><Message>&bogus;</Message></Error>", "", ""},
        {"<Error><Code>Open", "", ""},
        {"<Error><Code>&#0;</Code><Message>&#xD800;&#99999999999;</Message></Error>", "", ""},
        // A name that only starts like the one looked for.
        {"<Error><CodeX>no</CodeX><Code>yes</Code></Error>", "yes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto error = ParseS3Error(c.xml);
        ASSERT_EQ(error.has_value(), c.code.has_value());
        if (error) {
            EXPECT_EQ(error->Code, *c.code);
            EXPECT_EQ(error->Message, *c.message);
        }
    }
}

TEST(S3Xml, UploadIds) {
    const struct {
        std::string xml;
        std::optional<std::string> id;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult xmlns="
         "\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><Key>k</Key><UploadId>"
         "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA</UploadId>"
         "</InitiateMultipartUploadResult>",
         "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA"},
        {"<UploadId xmlns=\"x\">a/b+c=</UploadId>", "a/b+c="},
        {"<UploadId></UploadId>", std::nullopt},
        {"<UploadId>a b</UploadId>", std::nullopt},
        {"<UploadId>a\nb</UploadId>", std::nullopt},
        {"<UploadId/>", std::nullopt},
        {"<Result/>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(ParseUploadId(c.xml), c.id);
    }
}

TEST(S3Xml, SizesAreBounded) {
    // An element past the bound is not looked at, and a huge text is cut.
    const std::string late = std::string(MaxAnswerBytes, ' ') + "<UploadId>x</UploadId>";
    EXPECT_EQ(ParseUploadId(late), std::nullopt);
    const std::string huge =
        "<Error><Code>" + std::string(10 * MaxElementText, 'a') + "</Code></Error>";
    const auto error = ParseS3Error(huge);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Code.size(), MaxElementText);
}

}  // namespace
}  // namespace trevlin::storage
