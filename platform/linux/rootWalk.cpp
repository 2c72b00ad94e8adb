// The component walk behind WalkInRoot.
#include "platform/linux/rootWalk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

namespace trevlin::platform {
namespace {

/// As the kernel's own bound on links followed in one lookup.
constexpr int maxLinks = 40;

/// Puts the components of text in front of rest, in order; empty ones and "." are dropped.
void prepend(std::string_view text, std::deque<std::string>& rest) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto slash = text.find('/');
        const std::string_view part = text.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

UniqueFd failed(int error) {
    errno = error;
    return UniqueFd();
}

}  // namespace

UniqueFd WalkInRoot(int root, const std::string& path, int flags) {
    // The directories from the root down to where the walk stands; ".." pops one, never the root.
    std::vector<UniqueFd> trail;
    trail.emplace_back(RetryOnInterrupt([&] { return ::fcntl(root, F_DUPFD_CLOEXEC, 0); }));
    if (!trail.back().Valid()) {
        return UniqueFd();
    }
    std::deque<std::string> rest;
    prepend(path, rest);
    int links = 0;
    for (;;) {
        const int here = trail.back().Get();
        if (rest.empty()) {
            // The path named a directory on the way (the root, or one reached by ".." or a link).
            return UniqueFd(RetryOnInterrupt(
                [&] { return ::openat(here, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC); }));
        }
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == "..") {
            if (trail.size() > 1) {
                trail.pop_back();
            }
            continue;
        }
        const bool last = rest.empty();
        UniqueFd step(RetryOnInterrupt(
            [&] { return ::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        if (!step.Valid()) {
            return UniqueFd();
        }
        struct stat st {};
        if (::fstat(step.Get(), &st) != 0) {
            return UniqueFd();
        }
        if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW) != 0)) {
            if (++links > maxLinks) {
                return failed(ELOOP);
            }
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(step.Get(), "", target.data(), target.size());
            if (n < 0) {
                return UniqueFd();
            }
            target.resize(static_cast<std::size_t>(n));
            if (target.starts_with('/')) {
                trail.resize(1);
            }
            prepend(target, rest);
            continue;
        }
        if (last) {
            // O_NOFOLLOW: a link put in the checked file's place is refused, not followed.
            return UniqueFd(RetryOnInterrupt(
                [&] { return ::openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }));
        }
        if (!S_ISDIR(st.st_mode)) {
            return failed(ENOTDIR);
        }
        trail.push_back(std::move(step));
    }
}

}  // namespace trevlin::platform
