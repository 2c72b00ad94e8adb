// The daemon copy's side of the pid file: removing it when the copy ends. The launcher's side is
// daemonizer.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/daemonizer.hpp"
#include "platform/linux/fd.hpp"

namespace trevlin::platform {
namespace {

/// The pid file to remove at exit; set once, before the exit handler is registered.
std::string& pidFileToRemove() {
    static std::string path;
    return path;
}

/// Whether the file at path is a regular file of this user that holds exactly this process's pid
/// (and a line break). Another file put in its place, by anyone, is left alone.
bool holdsOwnPid(const std::string& path) {
    const UniqueFd fd(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return false;
    }
    std::array<char, 32> buffer{};
    const ssize_t got =
        RetryOnInterrupt([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
    if (got <= 0) {
        return false;
    }
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    long pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size() && pid == ::getpid();
}

void removePidFile() {
    const std::string& path = pidFileToRemove();
    if (holdsOwnPid(path)) {
        ::unlink(path.c_str());
    }
}

}  // namespace

void RemovePidFileAtExit() {
    const std::string name(PidFileVariable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return;
    }
    std::string path = value;
    ::unsetenv(name.c_str());
    if (!LinuxDaemonizer().IsDetachedCopy() || !path.starts_with('/')) {
        return;
    }
    pidFileToRemove() = std::move(path);
    std::atexit(removePidFile);
}

}  // namespace trevlin::platform
