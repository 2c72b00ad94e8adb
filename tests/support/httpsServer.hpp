// A real HTTPS server on 127.0.0.1 for the update tests: the test CA's server certificate, routes
// registered by the test, served on a background thread until the object is destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trevlin::test {

class HttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    HttpsServer();
    /// Stops serving: wakes handlers blocked in WaitForStop, then stops and joins the thread.
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    /// Registers a GET route (a regular expression over the path); call before Start.
    void Get(const std::string& pattern, Handler handler);
    /// Binds 127.0.0.1 at port (0: any free port) and starts serving. Returns false when the port
    /// cannot be bound, also when another server (of any process) listens on it.
    [[nodiscard]] bool Start(int port = 0);
    [[nodiscard]] int Port() const { return port_; }
    /// "https://127.0.0.1:<port>"
    [[nodiscard]] std::string BaseURL() const;

    /// Headers of every request received so far, in arrival order.
    [[nodiscard]] std::vector<httplib::Headers> Requests();

    /// For handlers that play a stalled service: blocks until the server is being destroyed.
    void WaitForStop();
    /// For handlers that play a slow service: blocks for pause at most; returns whether the
    /// server is being destroyed.
    bool WaitForStopFor(std::chrono::milliseconds pause);

    /// The test CA's certificate, to hand to the client as its CA bundle.
    [[nodiscard]] static std::string CABundle();

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::vector<httplib::Headers> requests_;
};

/// Makes server afresh, lets routes register on it and starts it on port. While another server
/// (of this or another test process) holds the port, tries again until patience runs out; returns
/// whether it got the port.
[[nodiscard]] bool StartInTurn(std::optional<HttpsServer>& server, int port,
                               const std::function<void(HttpsServer&)>& routes,
                               std::chrono::seconds patience = std::chrono::minutes(3));

/// Decodes standard padded Base64; returns "" for malformed input.
[[nodiscard]] std::string DecodeBase64(const std::string& text);

}  // namespace trevlin::test
