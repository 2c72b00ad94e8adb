// Results with errors: every operation that can fail returns Result<T>, a tl::expected. Besides
// the members std::expected also has, the code uses tl's map and map_error, which std::expected
// calls transform and transform_error: a switch to it renames those calls too.
#pragma once

#include <fmt/format.h>

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace trevlin::util {

/// A failure: the message shown to the user and, for a failed system call, its errno (0 otherwise).
struct Error {
    std::string Message;
    int Errno = 0;

    /// Returns the message; an error formats as its message everywhere.
    [[nodiscard]] const std::string& What() const noexcept { return Message; }
};

template <typename T>
using Result = tl::expected<T, Error>;

/// Returns an unexpected value holding an error with the given message.
[[nodiscard]] inline tl::unexpected<Error> Fail(std::string message, int errnum = 0) {
    return tl::unexpected<Error>(Error{std::move(message), errnum});
}

/// Returns an error that names the operation, the object and the reason, for a failed system call:
/// "reading /proc/4242/stat failed: No such file or directory".
[[nodiscard]] Error SystemError(std::string_view operation, std::string_view object, int errnum);

/// Returns the text of an errno value as the C library gives it.
[[nodiscard]] std::string ErrnoText(int errnum);

/// Returns a new error whose message is "context: cause", keeping the cause's errno.
[[nodiscard]] inline Error Wrap(std::string_view context, const Error& cause) {
    return Error{fmt::format("{}: {}", context, cause.Message), cause.Errno};
}

}  // namespace trevlin::util

template <>
struct fmt::formatter<trevlin::util::Error> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const trevlin::util::Error& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Message, ctx);
    }
};
