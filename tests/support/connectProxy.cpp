// The test CONNECT proxy.
#include "tests/support/connectProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace trevlin::test {
namespace {

// Runs a small CONNECT proxy on one background thread. The constructor binds a loopback port and
// starts serve, which takes one client at a time, reads its request head, connects to the
// requested port on loopback and hands both sockets to relay. The loops in serve and relay poll
// with a 100 ms timeout so that they notice stop_, which the destructor sets before joining the
// thread. Writes go through sendAll, which repeats partial sends and uses MSG_NOSIGNAL so that a
// closed peer gives an error instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Connects to 127.0.0.1 at the port of "host:port"; -1 on failure.
int connectTo(std::string_view authority) {
    int port = 0;
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos ||
        std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port)
                .ec != std::errc{}) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

/// Relays between the two sockets until one side closes or stop is set.
void relay(int a, int b, const std::atomic<bool>& stop) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop) {
        if (::poll(fds, 2, 100) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are read too: recv then reports the end or the error and the
            // relay returns, where skipping them would make poll return at once, again and again.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // n is tested before the cast, which would turn -1 into a huge length. The end of
            // either direction closes the whole tunnel.
            if (n <= 0 || !sendAll(fds[1 - i].fd, {buffer, static_cast<std::size_t>(n)})) {
                return;
            }
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is 0, so bind picks a free one and getsockname reads it back. On failure
    // port_ stays 0 and no thread is started.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve uses listener_ from its first step.
    thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
    // The order matters: the listener is closed only after the join, as the thread still polls it
    // until then.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        // The request head: "CONNECT host:port HTTP/1.1", headers, a blank line.
        std::string head;
        char c = 0;
        // Reading one byte at a time stops exactly after the blank line, so bytes meant for the
        // tunnel stay in the socket for relay.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
            head += c;
        }
        // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, so the target is the
        // 14 characters from 8. A head cut short before its second space gives -1 and so a 502.
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        const int upstream =
            head.starts_with("CONNECT ") && second != std::string::npos
                ? connectTo(std::string_view(head).substr(first + 1, second - first - 1))
                : -1;
        if (upstream < 0) {
            (void)sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            // Counted before relay blocks, so a test can see the tunnel while it is still open.
            ++tunnels_;
            relay(client, upstream, stop_);
        }
        if (upstream >= 0) {
            ::close(upstream);
        }
        ::close(client);
    }
}

}  // namespace trevlin::test
