// Error construction helpers.
#include "util/result.hpp"

#include <cstring>

namespace trevlin::util {

std::string ErrnoText(int errnum) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text;
}

Error SystemError(std::string_view operation, std::string_view object, int errnum) {
    return Error{fmt::format("{} {} failed: {}", operation, object, ErrnoText(errnum)), errnum};
}

}  // namespace trevlin::util
