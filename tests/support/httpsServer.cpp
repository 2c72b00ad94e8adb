// The test HTTPS server.
#include "tests/support/httpsServer.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

namespace trevlin::test {

// Serves a test's routes over TLS on a background thread and records each request's headers before
// routing, so unregistered paths are recorded too. Start binds on the caller's thread and only
// then launches the accept loop, so a taken port is reported as a return value. One mutex guards
// the recorded headers and the stop flag, because handlers run on other threads than the test.
// StartInTurn repeats construction, route registration and Start until a fixed port is free.
HttpsServer::HttpsServer()
    : server_(TREVLIN_TEST_TLS_DIR "/server.pem", TREVLIN_TEST_TLS_DIR "/server.key") {
    // The library's default also sets SO_REUSEPORT, which lets a second server bind a port that
    // is in use and take half its connections. A fixed port must be exclusive.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.headers);
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

HttpsServer::~HttpsServer() {
    {
        // Setting the flag under the mutex keeps a handler that has just tested it, but does not
        // sleep yet, from missing the notification. Waking must come before the join: the
        // listening thread ends only after its handlers have returned.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

void HttpsServer::Get(const std::string& pattern, Handler handler) {
    server_.Get(pattern, std::move(handler));
}

bool HttpsServer::Start(int port) {
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            return false;
        }
    } else {
        if (!server_.bind_to_port("127.0.0.1", port)) {
            return false;
        }
        port_ = port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a server destroyed right after Start
    // would never end its thread: wait for the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server_.is_running();
}

std::string HttpsServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<httplib::Headers> HttpsServer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::WaitForStop() {
    // The predicate covers a stop set before the wait began, as well as spurious wake-ups.
    std::unique_lock lock(mutex_);
    stopping_.wait(lock, [this] { return stop_; });
}

bool HttpsServer::WaitForStopFor(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return stopping_.wait_for(lock, pause, [this] { return stop_; });
}

std::string HttpsServer::CABundle() { return TREVLIN_TEST_TLS_DIR "/ca.pem"; }

bool StartInTurn(std::optional<HttpsServer>& server, int port,
                 const std::function<void(HttpsServer&)>& routes, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        server.emplace();
        routes(*server);
        if (server->Start(port)) {
            return true;
        }
        server.reset();
        // The deadline is tested after an attempt, so even zero patience gets one try; on failure
        // server is left empty.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string DecodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return {};
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // The decoder counts padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // Each padding character stands for one byte too many: "TQ==" decodes to 3 bytes, and dropping
    // 2 leaves "M".
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

}  // namespace trevlin::test
