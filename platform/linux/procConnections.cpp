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
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>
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

// Calls onLine for every line of a kernel file, reading it in large chunks through one buffer.
// The socket tables are generated as they are read and may run to megabytes, so they are not
// held whole. Returns 0, or the errno of a failed read.
template <typename OnLine>
int forEachLine(int fd, OnLine&& onLine) {
    constexpr std::size_t chunk = 256 * 1024;
    std::string buffer(chunk, '\0');
    std::size_t kept = 0;  // the start of a line that continues in the next chunk
    for (;;) {
        if (buffer.size() - kept < chunk / 2) {
            buffer.resize(buffer.size() * 2);  // a line longer than half a chunk
        }
        const ssize_t n = RetryOnInterrupt(
            [&] { return ::read(fd, buffer.data() + kept, buffer.size() - kept); });
        if (n < 0) {
            return errno;
        }
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        std::string_view rest(buffer.data(), filled);
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            onLine(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        if (n == 0) {
            if (!rest.empty()) {
                onLine(rest);
            }
            return 0;
        }
        kept = rest.size();
        std::memmove(buffer.data(), rest.data(), kept);
    }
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

// (socket inode, descriptor) pairs in ascending order.
using SocketFds = std::vector<std::pair<std::uint64_t, std::int64_t>>;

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
            sockets.emplace_back(*inode, fd);
        }
    }
    std::sort(sockets.begin(), sockets.end());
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

    for (const Table& table : tables) {
        UniqueFd file(openAt(pidDir.Get(), table.path, 0));
        if (file.Get() < 0) {
            // A kernel without IPv6 has no tcp6/udp6; a process that just ended has none at all.
            if (processGone(errno)) {
                continue;
            }
            return tl::unexpected(util::SystemError("opening", where + "/" + table.path, errno));
        }
        const int err = forEachLine(file.Get(), [&](std::string_view line) {
            // The tables list the whole namespace; decode only rows this process owns.
            const auto inode = SocketLineInode(line);
            if (!inode) {
                return;
            }
            const auto [first, last] = std::equal_range(
                sockets->begin(), sockets->end(), std::pair{*inode, std::int64_t{0}},
                [](const auto& x, const auto& y) { return x.first < y.first; });
            if (first == last) {
                return;
            }
            auto entry = ParseSocketLine(line, table.kind);
            if (!entry) {
                return;
            }
            for (auto it = first; it != last; ++it) {
                Connection c{it->second, entry->Family, entry->Type, {}, {}, entry->LocalPort,
                             {}, entry->RemotePort};
                // Nearly every socket has one descriptor: its texts move, the rare rest copy.
                if (std::next(it) == last) {
                    c.Status = std::move(entry->Status);
                    c.LocalIP = std::move(entry->LocalIP);
                    c.RemoteIP = std::move(entry->RemoteIP);
                } else {
                    c.Status = entry->Status;
                    c.LocalIP = entry->LocalIP;
                    c.RemoteIP = entry->RemoteIP;
                }
                connections.push_back(std::move(c));
            }
        });
        if (err != 0) {
            if (processGone(err)) {
                continue;
            }
            return tl::unexpected(util::SystemError("reading", where + "/" + table.path, err));
        }
    }
    return connections;
}

util::Result<std::vector<Connection>> LinuxProcessFacts::Connections(std::int32_t pid) {
    return ReadConnections(root, pid);
}

}  // namespace trevlin::platform
