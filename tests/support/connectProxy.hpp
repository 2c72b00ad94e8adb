// A minimal HTTPS proxy on 127.0.0.1 for the tests: it answers CONNECT with
// "200 Connection established" and then relays bytes both ways, one tunnel at a time, until the
// object is destroyed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace trevlin::test {

class ConnectProxy {
public:
    /// Listens on a free loopback port; Port() is 0 when that failed.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    /// "http://127.0.0.1:<port>", for the https_proxy variable.
    [[nodiscard]] std::string URL() const;
    /// How many tunnels were opened so far.
    [[nodiscard]] int Tunnels() const { return tunnels_; }

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> tunnels_{0};
    std::thread thread_;
};

}  // namespace trevlin::test
