// Finding the store's keys: the environment first, then the shared credentials file, read
// through a file view that the test controls; and the secret in no error.
#include "storage/credentials.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace trevlin::storage {
namespace {

/// One file (or none) as the tree holds it.
class OneFile final : public platform::FileView {
public:
    std::string Path;
    // Empty means that there is no file at Path, which is not the same as a file with empty text.
    std::optional<platform::OwnedText> File;

    // Listing finds nothing, so a test can reach the file only by its exact path.
    platform::ListedNames MatchNames(const std::string&, std::string_view) const override {
        return {};
    }
    bool MayExist(const std::string& path) const override { return path == Path && File; }
    // This view has no links, so both questions have the same answer.
    bool MayExistUnlinked(const std::string& path) const override { return MayExist(path); }
    // Going through ReadOwnedFile gives both reads the same length limit and the same error.
    util::Result<std::string> ReadFile(const std::string& path,
                                       std::size_t maxBytes) const override {
        return ReadOwnedFile(path, maxBytes).map([](platform::OwnedText t) { return t.Text; });
    }
    util::Result<platform::OwnedText> ReadOwnedFile(const std::string& path,
                                                    std::size_t maxBytes) const override {
        if (path != Path || !File) {
            // The 2 is ENOENT, matching the text.
            return util::Fail("reading " + path + " failed: No such file or directory", 2);
        }
        // A copy is cut, so the stored file stays whole for a later read.
        platform::OwnedText text = *File;
        // A longer file is cut without an error, so the caller has to judge by the length whether
        // it got everything.
        text.Text.resize(std::min(text.Text.size(), maxBytes));
        return text;
    }
};

// One constant serves both for writing the file and for searching the error texts, so the two
// can't drift apart.
constexpr const char* secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(Credentials, WhereTheyAreFound) {
    // The default profile has spaces around "=", and ops has none and writes one key in capitals,
    // so both spellings are covered. The half profile lacks its secret.
    const std::string file =
        "; comment\n[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = " +
        std::string(secret) +
        "\n\n[ops]\nAWS_ACCESS_KEY_ID=AKIDOPS\naws_secret_access_key=opssecret\n"
        "aws_session_token=tok\n[half]\naws_access_key_id=AKIDHALF\n";
    // The environment case also has a readable file, which shows that the environment wins. A key
    // id alone in the environment is refused although the file could supply a full pair. "file
    // named" sets no HOME, so its path can come only from the variable. The NUL text needs its
    // length, 9 for "[default]" plus 2, because a plain literal would end at the NUL. The oversize
    // file is one long comment line, leaving its size as the reason for refusal.
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::optional<std::string> text;  // of the file; absent: no file
        bool othersMayRead;
        std::string id;  // empty: refused
        std::string token;
        std::string reason;  // a part of the refusal
    } cases[] = {
        {"environment",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
          {"AWS_SECRET_ACCESS_KEY", "s"},
          {"AWS_SESSION_TOKEN", "t"},
          {"HOME", "/home/u"}},
         file,
         false,
         "AKIDENV",
         "t",
         ""},
        {"default profile", {{"HOME", "/home/u"}}, file, false, "AKIDFILE", "", ""},
        {"named profile",
         {{"HOME", "/home/u"}, {"AWS_PROFILE", "ops"}},
         file,
         false,
         "AKIDOPS",
         "tok",
         ""},
        {"file named",
         {{"AWS_SHARED_CREDENTIALS_FILE", "/home/u/.aws/credentials"}},
         file,
         false,
         "AKIDFILE",
         "",
         ""},
        {"readable by others",
         {{"HOME", "/home/u"}},
         file,
         true,
         "",
         "",
         "can be read by other users"},
        {"missing profile",
         {{"HOME", "/home/u"}, {"AWS_PROFILE", "nope"}},
         file,
         false,
         "",
         "",
         "has no profile \"nope\""},
        {"profile without secret",
         {{"HOME", "/home/u"}, {"AWS_PROFILE", "half"}},
         file,
         false,
         "",
         "",
         "lacks aws_access_key_id or aws_secret_access_key"},
        {"no file",
         {{"HOME", "/home/u"}},
         std::nullopt,
         false,
         "",
         "",
         "the credentials file can't be read"},
        {"no home", {}, std::nullopt, false, "", "", "without HOME"},
        {"only the key id",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"HOME", "/home/u"}},
         file,
         false,
         "",
         "",
         "only one of"},
        {"not INI",
         {{"HOME", "/home/u"}},
         std::string("[default\nx"),
         false,
         "",
         "",
         "can't be read as INI at line 1"},
        {"NUL byte", {{"HOME", "/home/u"}}, std::string("[default]\0x", 11), false, "", "", "NUL"},
        {"too large",
         {{"HOME", "/home/u"}},
         std::string(MaxCredentialsFileBytes + 5, ';'),
         false,
         "",
         "",
         "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneFile files;
        // This is the path under the HOME of the cases, and also the one that "file named" gives
        // in full.
        files.Path = "/home/u/.aws/credentials";
        if (c.text) {
            platform::OwnedText owned;
            owned.Text = *c.text;
            owned.Owner = 1000;
            owned.OthersMayRead = c.othersMayRead;
            files.File = owned;
        }
        // Variables come from the case alone, so the environment of the test process has no
        // influence. An unset variable yields nullopt, not an empty string.
        const auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
            const auto found = c.env.find(std::string(name));
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        const auto found = FindCredentials(lookup, files);
        if (c.id.empty()) {
            ASSERT_FALSE(found.has_value());
            EXPECT_NE(found.error().Message.find(c.reason), std::string::npos)
                << found.error().Message;
            // Both secrets are searched for in every refusal, including those where the file was
            // read and held them, such as the missing profile.
            EXPECT_EQ(found.error().Message.find(secret), std::string::npos);
            EXPECT_EQ(found.error().Message.find("opssecret"), std::string::npos);
        } else {
            ASSERT_TRUE(found.has_value()) << found.error().Message;
            EXPECT_EQ(found->AccessKeyId, c.id);
            // The table holds no expected secret, so this checks only that one was found.
            EXPECT_FALSE(found->SecretAccessKey.empty());
            // A profile without a token must give an empty one, as the default profile does.
            EXPECT_EQ(found->SessionToken, c.token);
        }
    }
}

}  // namespace
}  // namespace trevlin::storage
