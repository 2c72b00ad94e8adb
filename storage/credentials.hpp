// The keys that sign requests to the store, found as S3 tools find them: the environment first,
// then the shared credentials file. The secret goes into no message, log line or child: the
// type has no formatter, and every error names only the variable or the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileView.hpp"
#include "util/result.hpp"

namespace trevlin::storage {

/// An access key with its secret, and the session token of temporary keys (empty for none).
struct Credentials {
    std::string AccessKeyId;
    std::string SecretAccessKey;
    std::string SessionToken;
};

/// Looks up an environment variable; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

/// The largest credentials file read.
constexpr std::size_t MaxCredentialsFileBytes = 64 * 1024;

/// Returns the credentials of AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN when
/// the first two are set and not empty; else those of profile AWS_PROFILE (default "default") of
/// the file AWS_SHARED_CREDENTIALS_FILE (default $HOME/.aws/credentials), read through files.
/// Fails, saying where it looked, when neither has them; when only one of the two variables is
/// set; when the file can be read by its group or others; or when it cannot be parsed.
[[nodiscard]] util::Result<Credentials> FindCredentials(const EnvironmentLookup& environment,
                                                        const platform::FileView& files);

/// Returns the keys of profile in the text of a credentials file (INI: [profile] sections with
/// aws_access_key_id, aws_secret_access_key and aws_session_token). path only names the file in
/// errors. Fails when the text is no INI (naming the line), the profile is missing, or it lacks
/// one of the two keys.
[[nodiscard]] util::Result<Credentials> ParseCredentialsFile(std::string_view text,
                                                             std::string_view profile,
                                                             std::string_view path);

}  // namespace trevlin::storage
