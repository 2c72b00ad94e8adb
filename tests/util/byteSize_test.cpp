// Sizes as options write them, read and written back.
#include "util/byteSize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace trevlin::util {
namespace {

// The upper limit is 2^63 - 1, although the type is unsigned. 8589934591G is (2^33 - 1) * 2^30 =
// 2^63 - 2^30 and fits; one G more is exactly 2^63 and is too large. Suffixes count in steps of
// 1024 in either case, and signs, fractions, spaces, "MB" and "T" are refused.
TEST(ByteSize, ReadsBytesAndBinarySuffixesOnly) {
    constexpr std::uint64_t mebi = 1024 * 1024;
    const struct {
        std::string text;
        // An optional, because 0 is a valid size and could not also stand for a refusal.
        std::optional<std::uint64_t> bytes;
        // The full message, compared only for refused texts. It quotes the input with a line feed
        // written as \n, so the message stays on one line.
        std::string reason;
    } cases[] = {
        {"0", 0, ""},
        {"1000", 1000, ""},
        {"4k", 4096, ""},
        {"256M", 256 * mebi, ""},
        {"1g", 1024 * mebi, ""},
        {"8589934591G", 8589934591ULL * 1024 * mebi, ""},
        {"8589934592G", std::nullopt, "size \"8589934592G\" is too large"},
        {"9223372036854775807", 9223372036854775807ULL, ""},
        {"9223372036854775808", std::nullopt, "size \"9223372036854775808\" is too large"},
        {"99999999999999999999999", std::nullopt, "size \"99999999999999999999999\" is too large"},
        {"", std::nullopt, "size \"\" is not a whole number of bytes, K, M or G"},
        {"M", std::nullopt, "size \"M\" is not a whole number of bytes, K, M or G"},
        {"-1", std::nullopt, "size \"-1\" is not a whole number of bytes, K, M or G"},
        {"+1", std::nullopt, "size \"+1\" is not a whole number of bytes, K, M or G"},
        {"1.5G", std::nullopt, "size \"1.5G\" is not a whole number of bytes, K, M or G"},
        {"10MB", std::nullopt, "size \"10MB\" is not a whole number of bytes, K, M or G"},
        {"10 M", std::nullopt, "size \"10 M\" is not a whole number of bytes, K, M or G"},
        {"1T", std::nullopt, "size \"1T\" is not a whole number of bytes, K, M or G"},
        {"0x10", std::nullopt, "size \"0x10\" is not a whole number of bytes, K, M or G"},
        {"1\nM", std::nullopt, "size \"1\\nM\" is not a whole number of bytes, K, M or G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseByteSize(c.text);
        // Tests whether a size is expected, not whether it is nonzero, so the "0" row takes this
        // branch too.
        if (c.bytes) {
            ASSERT_TRUE(parsed) << parsed.error().Message;
            EXPECT_EQ(*parsed, *c.bytes);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().Message, c.reason);
        }
    }
}

// A suffix is used only when it divides the size exactly: 1536 is one and a half K and stays in
// bytes, while 1 GiB + 1024 is 1048576K + 1K, so "1048577K". Zero is divisible by every unit but
// is written without one.
TEST(ByteSize, WritesTheLargestExactSuffix) {
    const struct {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0"},
        {1000, "1000"},
        {1024, "1K"},
        {1536, "1536"},
        {3072, "3K"},
        {256ULL * 1024 * 1024, "256M"},
        {1024ULL * 1024 * 1024 + 1024, "1048577K"},
        {5ULL << 30, "5G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FormatByteSize(c.bytes), c.text);
        // Reading the text back must give the same number, so a rounded form would fail here.
        EXPECT_EQ(ParseByteSize(FormatByteSize(c.bytes)), c.bytes);
    }
}

}  // namespace
}  // namespace trevlin::util
