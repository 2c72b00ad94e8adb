// Credentials from the environment or the shared credentials file, parsed with inih.
#include "storage/credentials.hpp"

#include <fmt/format.h>
#include <ini.h>

#include "util/text.hpp"

namespace trevlin::storage {
namespace {

// Finds the keys for signing requests, in the environment or in one profile of an INI file.
// FindCredentials settles the source, reads the file under a size and permission check and hands
// its text to ParseCredentialsFile. There inih calls onEntry for each entry, and this struct
// carries the wanted profile in and the collected keys out. The keys are judged only after the
// whole text has parsed.
struct ProfileReader {
    std::string_view profile;
    bool found = false;
    Credentials keys;
};

// inih's handler: returning 0 would mark the line as an error, so entries of other profiles and
// unknown keys also return 1. Section names must match exactly, while key names match in any case.
int onEntry(void* user, const char* section, const char* name, const char* value) {
    auto* reader = static_cast<ProfileReader*>(user);
    if (reader->profile != section) {
        return 1;
    }
    // Set by an entry and not by the header, so a profile section without entries is reported as
    // missing.
    reader->found = true;
    const std::string key = util::AsciiLower(name);
    if (key == "aws_access_key_id") {
        // A key given twice in the profile keeps its last value.
        reader->keys.AccessKeyId = util::Trim(value);
    } else if (key == "aws_secret_access_key") {
        reader->keys.SecretAccessKey = util::Trim(value);
    } else if (key == "aws_session_token") {
        reader->keys.SessionToken = util::Trim(value);
    }
    return 1;
}

// Treats a variable that is set but empty like one that is unset.
std::string valueOr(const EnvironmentLookup& environment, std::string_view name,
                    std::string_view fallback) {
    auto value = environment(name);
    return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

util::Result<Credentials> ParseCredentialsFile(std::string_view text, std::string_view profile,
                                               std::string_view path) {
    // inih reads a C string: a NUL inside would end the text early, unseen.
    if (text.find('\0') != std::string_view::npos) {
        return util::Fail(fmt::format("the credentials file {} holds a NUL byte", path));
    }
    ProfileReader reader;
    reader.profile = profile;
    // A string_view need not end in NUL, which ini_parse_string relies on.
    const std::string copy(text);
    const int line = ini_parse_string(copy.c_str(), onEntry, &reader);
    // inih returns 0 on success, else the line of the first error or a negative number; the keys
    // gathered so far are then dropped.
    if (line != 0) {
        return util::Fail(
            fmt::format("the credentials file {} can't be read as INI at line {}", path, line));
    }
    if (!reader.found) {
        return util::Fail(fmt::format("the credentials file {} has no profile {}", path,
                                      util::Quote(util::EscapeControls(profile))));
    }
    // The session token isn't required, as only temporary keys have one.
    if (reader.keys.AccessKeyId.empty() || reader.keys.SecretAccessKey.empty()) {
        return util::Fail(
            fmt::format("the profile {} of the credentials file {} lacks aws_access_key_id or "
                        "aws_secret_access_key",
                        util::Quote(util::EscapeControls(profile)), path));
    }
    return reader.keys;
}

util::Result<Credentials> FindCredentials(const EnvironmentLookup& environment,
                                          const platform::FileView& files) {
    const std::string id = valueOr(environment, "AWS_ACCESS_KEY_ID", "");
    const std::string secret = valueOr(environment, "AWS_SECRET_ACCESS_KEY", "");
    if (!id.empty() && !secret.empty()) {
        return Credentials{id, secret, valueOr(environment, "AWS_SESSION_TOKEN", "")};
    }
    // Half a pair is an error: going on to the file would sign with other keys than the user began
    // to set.
    if (!id.empty() || !secret.empty()) {
        return util::Fail(
            "only one of AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY is set; set both or neither");
    }
    std::string path = valueOr(environment, "AWS_SHARED_CREDENTIALS_FILE", "");
    if (path.empty()) {
        const std::string home = valueOr(environment, "HOME", "");
        if (home.empty()) {
            return util::Fail(
                "no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and "
                "without HOME there is no ~/.aws/credentials");
        }
        path = home + "/.aws/credentials";
    }
    // Quoted and escaped once for the messages below; the file itself is opened by the raw path.
    const std::string shown = util::Quote(util::EscapeControls(path));
    // One byte above the limit is requested so that the size check below can tell a file of 65536
    // bytes, which passes, from a longer one.
    auto read = files.ReadOwnedFile(path, MaxCredentialsFileBytes + 1);
    if (!read) {
        return util::Fail(fmt::format(
            "no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and the "
            "credentials file can't be read: {}",
            read.error()));
    }
    // Refused before parsing, so keys that other users can read are never used.
    if (read->OthersMayRead) {
        return util::Fail(fmt::format(
            "the credentials file {} can be read by other users; allow only its owner (chmod 600)",
            shown));
    }
    if (read->Text.size() > MaxCredentialsFileBytes) {
        return util::Fail(fmt::format("the credentials file {} is larger than {} bytes", shown,
                                      MaxCredentialsFileBytes));
    }
    return ParseCredentialsFile(read->Text, valueOr(environment, "AWS_PROFILE", "default"), shown);
}

}  // namespace trevlin::storage
