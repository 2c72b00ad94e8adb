// Reads a process's descriptor directory and its namespace's socket tables and joins them on the
// socket inode.
#include "platform/linux/procConnections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/fd.hpp"
#include "platform/linux/procNet.hpp"
#include "platform/linux/processFacts.hpp"

namespace trevlin::platform {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

// Errors that mean the process is gone (or was never there): it then owns no endpoints.
bool processGone(int errnum) { return errnum == ENOENT || errnum == ESRCH; }

int openAt(int dirFd, const char* name, int flags) {
    return RetryOnInterrupt([&] { return ::openat(dirFd, name, flags | O_RDONLY | O_CLOEXEC); });
}

// Reads a whole kernel file; the socket tables are generated as they are read, so their size is
// unknown in advance. Returns errno on failure, 0 on success.
int readAll(int fd, std::string& out) {
    out.clear();
    std::size_t used = 0;
    for (;;) {
        if (out.size() - used < 64 * 1024) {
            out.resize(std::max<std::size_t>(out.size() * 2, 128 * 1024));
        }
        const ssize_t n =
            RetryOnInterrupt([&] { return ::read(fd, out.data() + used, out.size() - used); });
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return 0;
}

struct Table {
    const char* path;
    SocketTable kind;
};
constexpr std::array<Table, 4> tables = {{
    {"net/tcp", SocketTable::Tcp},
    {"net/tcp6", SocketTable::Tcp6},
    {"net/udp", SocketTable::Udp},
    {"net/udp6", SocketTable::Udp6},
}};

using SocketFds = std::unordered_map<std::uint64_t, std::vector<std::int64_t>>;

// Collects the socket inodes among the descriptors. A descriptor closed between listing and
// reading its link is simply missed.
util::Result<SocketFds> socketDescriptors(int pidFd, const std::string& where) {
    SocketFds sockets;
    const int fdDirFd = openAt(pidFd, "fd", O_DIRECTORY);
    if (fdDirFd < 0) {
        if (processGone(errno)) {
            return sockets;
        }
        return tl::unexpected(util::SystemError("opening", where + "/fd", errno));
    }
    OwnedDir dir(::fdopendir(fdDirFd));
    if (!dir) {
        const int err = errno;
        ::close(fdDirFd);
        return tl::unexpected(util::SystemError("opening", where + "/fd", err));
    }

    std::array<char, 64> link{};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        std::int64_t fd = 0;
        const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || ptr != name.data() + name.size()) {
            continue;  // "." and ".."
        }
        const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
        if (n <= 0) {
            continue;
        }
        if (const auto inode =
                ParseSocketLink(std::string_view(link.data(), static_cast<std::size_t>(n)))) {
            sockets[*inode].push_back(fd);
        }
    }
    for (auto& [inode, fds] : sockets) {
        std::sort(fds.begin(), fds.end());
    }
    return sockets;
}

}  // namespace

util::Result<std::vector<Connection>> ReadConnections(const std::string& procRoot,
                                                      std::int32_t pid) {
    std::vector<Connection> connections;
    const std::string where = procRoot + "/" + std::to_string(pid);
    // One directory handle for every file of the process, so a recycled pid cannot mix two
    // processes' answers once the directory is open.
    UniqueFd pidDir(openAt(AT_FDCWD, where.c_str(), O_DIRECTORY));
    if (pidDir.Get() < 0) {
        if (processGone(errno)) {
            return connections;
        }
        return tl::unexpected(util::SystemError("opening", where, errno));
    }
    auto sockets = socketDescriptors(pidDir.Get(), where);
    if (!sockets) {
        return tl::unexpected(sockets.error());
    }
    if (sockets->empty()) {
        return connections;
    }

    std::string text;
    for (const Table& table : tables) {
        UniqueFd file(openAt(pidDir.Get(), table.path, 0));
        if (file.Get() < 0) {
            // A kernel without IPv6 has no tcp6/udp6; a process that just ended has none at all.
            if (processGone(errno)) {
                continue;
            }
            return tl::unexpected(util::SystemError("opening", where + "/" + table.path, errno));
        }
        if (const int err = readAll(file.Get(), text); err != 0) {
            if (processGone(err)) {
                continue;
            }
            return tl::unexpected(util::SystemError("reading", where + "/" + table.path, err));
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // The tables list the whole namespace; decode only rows this process owns.
            const auto inode = SocketLineInode(line);
            if (!inode) {
                continue;
            }
            const auto owner = sockets->find(*inode);
            if (owner == sockets->end()) {
                continue;
            }
            auto entry = ParseSocketLine(line, table.kind);
            if (!entry) {
                continue;
            }
            for (const std::int64_t fd : owner->second) {
                connections.push_back(Connection{fd, entry->Family, entry->Type, entry->Status,
                                                 entry->LocalIP, entry->LocalPort,
                                                 entry->RemoteIP, entry->RemotePort});
            }
        }
    }
    return connections;
}

util::Result<std::vector<Connection>> LinuxProcessFacts::Connections(std::int32_t pid) {
    return ReadConnections(root, pid);
}

}  // namespace trevlin::platform
