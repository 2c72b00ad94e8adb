// Destinations, endpoints, keys and object URLs.
#include "storage/s3Address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trevlin::storage {
namespace {

TEST(S3Address, Destinations) {
    const struct {
        std::string text;
        bool ok;
        std::string bucket;
        std::string prefix;
    } cases[] = {
        {"s3://reports", true, "reports", ""},
        {"s3://reports/", true, "reports", ""},
        {"s3://reports/a//b", false, "", ""},
        {"s3://my.reports-1/fleet/eu/", true, "my.reports-1", "fleet/eu"},
        {"s3://ab", false, "", ""},
        {"s3://Reports", false, "", ""},
        {"s3://-reports", false, "", ""},
        {"s3://re..ports", false, "", ""},
        {"s3://reports/../x", false, "", ""},
        {"s3://reports/a/./b", false, "", ""},
        {"s3://reports/a\nb", false, "", ""},
        {"https://reports", false, "", ""},
        {"s3:/reports", false, "", ""},
        {"s3://", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseDestination(c.text);
        // The message is evaluated only on a mismatch. A destination that should parse then shows
        // why it was refused.
        ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().Message);
        if (parsed) {
            EXPECT_EQ(parsed->Bucket, c.bucket);
            EXPECT_EQ(parsed->Prefix, c.prefix);
        }
    }
}

TEST(S3Address, EndpointsAndStyle) {
    // The bucket normally goes in front of the host. It moves into the path when forced, when the
    // host is an IP address, and for a dotted bucket, whose extra label a wildcard certificate
    // would not cover. A given host is put in lower case and a lone trailing slash is dropped, but
    // a path, user or query is refused.
    const struct {
        std::string url;
        std::string bucket;
        bool force;
        bool ok;
        std::string objectURL;  // of key "h/r.txt"
    } cases[] = {
        {"", "reports", false, true, "https://reports.s3.eu-west-1.amazonaws.com/h/r.txt"},
        {"", "my.reports", false, true, "https://s3.eu-west-1.amazonaws.com/my.reports/h/r.txt"},
        {"", "reports", true, true, "https://s3.eu-west-1.amazonaws.com/reports/h/r.txt"},
        {"https://store.example.com", "reports", false, true,
         "https://reports.store.example.com/h/r.txt"},
        {"https://Store.Example.com/", "reports", false, true,
         "https://reports.store.example.com/h/r.txt"},
        {"http://127.0.0.1:9000", "reports", false, true, "http://127.0.0.1:9000/reports/h/r.txt"},
        {"http://10.1.2.3", "reports", false, true, "http://10.1.2.3/reports/h/r.txt"},
        {"https://store:8443", "reports", false, true, "https://store:8443/reports/h/r.txt"},
        {"https://[::1]:9000", "reports", false, true, "https://[::1]:9000/reports/h/r.txt"},
        {"https://[::1]", "reports", false, true, "https://[::1]/reports/h/r.txt"},
        {"ftp://store", "reports", false, false, ""},
        {"store:9000", "reports", false, false, ""},
        {"https://store/path", "reports", false, false, ""},
        {"https://user@store", "reports", false, false, ""},
        {"https://store?x", "reports", false, false, ""},
        {"https://store:", "reports", false, false, ""},
        {"https://store:9x", "reports", false, false, ""},
        {"https://", "reports", false, false, ""},
        {"https://[::1", "reports", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The region shows up only in the rows with an empty URL, where it is part of the default
        // host.
        const auto endpoint = ChooseEndpoint(c.url, "eu-west-1", c.bucket, c.force);
        ASSERT_EQ(endpoint.has_value(), c.ok) << (endpoint ? "" : endpoint.error().Message);
        if (endpoint) {
            EXPECT_EQ(ObjectURL(*endpoint, c.bucket, "h/r.txt"), c.objectURL);
        }
    }
}

TEST(S3Address, KeysAreEncodedAsTheSignatureWantsThem) {
    // The last field selects the path style, so the bucket "b" comes after the port below.
    const S3Endpoint endpoint{"http", "127.0.0.1", "9000", true};
    // An empty prefix must not leave a slash at the start of the key.
    EXPECT_EQ(ObjectKey({"b", ""}, "host-1", "r.txt"), "host-1/r.txt");
    EXPECT_EQ(ObjectKey({"b", "fleet/eu"}, "host-1", "r.txt"), "fleet/eu/host-1/r.txt");
    // Slashes in the key stay, while a blank becomes "%20" and not "+", and a literal "+" becomes
    // "%2B". The query is appended as given.
    EXPECT_EQ(ObjectURL(endpoint, "b", "p q/r+s~t_u.v-w%x", "uploads="),
              "http://127.0.0.1:9000/b/p%20q/r%2Bs~t_u.v-w%25x?uploads=");
    // With false the slash is encoded too.
    EXPECT_EQ(UriEncode("a/b=c&d", false), "a%2Fb%3Dc%26d");
    // Each byte of a UTF-8 character is encoded by itself, in upper-case hex. Both bytes are above
    // 0x7F, so they are negative where char is signed.
    EXPECT_EQ(UriEncode("\xC3\xA9", true), "%C3%A9");
    EXPECT_EQ(ObjectName("b", "k/x.txt"), "s3://b/k/x.txt");
}

}  // namespace
}  // namespace trevlin::storage
