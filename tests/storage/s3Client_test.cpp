// The digests a request is signed with: the whole file's, and one per part of a multipart
// upload, read from a file whose bytes the test makes up as they are asked for.
#include "storage/s3Client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace trevlin::storage {
namespace {

char byteAt(std::uint64_t offset) { return static_cast<char>((offset * 131 + 7) & 0xff); }

/// A file of size bytes (byteAt) that ends early, at endsAt, as a file cut while it is read.
class MadeUpFile final : public platform::InputFile {
public:
    MadeUpFile(std::uint64_t bytes, std::uint64_t cut) : size(bytes), endsAt(cut) {}
    util::Result<std::size_t> Read(std::span<char>) override { return util::Fail("unused"); }
    util::Result<void> Close() override { return {}; }
    util::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buffer) override {
        const std::uint64_t end = std::min(size, endsAt);
        const std::size_t n =
            offset >= end
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = byteAt(offset + i);
        }
        return n;
    }

private:
    std::uint64_t size;
    std::uint64_t endsAt;
};

/// The SHA-256 of bytes [from, to) of the made-up file, computed on its own.
std::string referenceDigest(std::uint64_t from, std::uint64_t to) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = byteAt(at + i);
        }
        EVP_DigestUpdate(context.get(), block.data(), n);
        at += n;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), out.data(), &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", out[i]);
    }
    return hex;
}

TEST(S3Client, FilesAreDigestedWholeAndByPart) {
    constexpr std::uint64_t part = MultipartThreshold;
    const std::atomic<bool> stop{false};
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, part, part + 1}) {
        SCOPED_TRACE(size);
        MadeUpFile file(size, size);
        const auto digests = DigestFile(file, size, stop);
        ASSERT_TRUE(digests.has_value()) << digests.error().Message;
        EXPECT_EQ(digests->Whole, referenceDigest(0, size));
        if (size <= part) {
            EXPECT_EQ(digests->Parts, std::vector<std::string>{digests->Whole});
        } else {
            EXPECT_EQ(digests->Parts, (std::vector<std::string>{referenceDigest(0, part),
                                                                referenceDigest(part, size)}));
        }
    }
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(S3Client, AFileCutOrAStopEndsTheDigest) {
    MadeUpFile cut(1000, 400);
    const std::atomic<bool> go{false};
    const auto shorter = DigestFile(cut, 1000, go);
    ASSERT_FALSE(shorter.has_value());
    EXPECT_EQ(shorter.error().Message, "the file became shorter while it was read");
    MadeUpFile whole(1000, 1000);
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(DigestFile(whole, 1000, stop).has_value());
}

}  // namespace
}  // namespace trevlin::storage
