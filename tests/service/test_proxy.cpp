#include "test_proxy.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quillane::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// as_tuple makes each awaited operation yield (error, result) instead of throwing, so every
// failure is handled by the check after its co_await.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Caps request and response bodies; a larger request fails the read and ends the connection, and a
// larger response is answered with 502.
constexpr std::size_t body_limit = 128 * 1024 * 1024;

struct Target {
    std::string host;
    std::string port;
    std::string origin_form;  // path and query
};

bool loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

// "host:port" of a CONNECT request.
std::optional<Target> authority_target(std::string_view authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
    return Target{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)), ""};
}

// "http://host[:port]/path?query" of an absolute-form request.
std::optional<Target> absolute_target(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find_first_of("/?");
    const std::string_view authority = url.substr(0, slash);
    std::string rest = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (rest[0] == '?') rest = "/" + rest;
    if (authority.empty()) return std::nullopt;
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return Target{std::string(authority), "80", rest};
    return Target{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)), rest};
}

// Copies until a read fails (end of stream included) or a write fails, then half-closes `to` so
// its peer sees end of stream while the opposite pump keeps running.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buffer[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), use_tuple);
        if (ec) break;
        auto [wec, written] = co_await net::async_write(to, net::buffer(buffer, n), use_tuple);
        if (wec) break;
    }
    beast::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

class TestProxy::Impl {
public:
    // Port 0 lets the system pick and the chosen port is read back after binding. The accept loop
    // is queued before run() starts, so run() has work and does not return at once.
    Impl() {
        beast::error_code ec;
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) throw std::runtime_error("test proxy cannot listen: " + ec.message());
        port_ = acceptor_.local_endpoint().port();
        net::co_spawn(ioc_, accept_loop(), net::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    // stop() makes run() return despite pending accepts and connections; join waits for the thread
    // before the members it uses are destroyed.
    ~Impl() {
        ioc_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // Returns a copy taken under the lock, since serve coroutines append on the proxy thread.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    net::awaitable<void> accept_loop() {
        for (;;) {
            // An accept error, such as a closed acceptor, ends the loop and no further clients are
            // accepted.
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            net::co_spawn(ioc_, serve(std::move(socket)), net::detached);
        }
    }

    void record(const http::request<http::string_body>& req) {
        // Beast stores the version as 10 × major + minor, so 11 becomes "HTTP/1.1"; the target is
        // logged as sent, absolute URL or authority.
        std::string line = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                           std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    // Tries only loopback endpoints, in resolver order, and keeps the first that connects. A name
    // resolving only to other addresses yields nullopt, which callers answer with 502. A failed
    // socket is closed so the next attempt starts on a fresh one.
    net::awaitable<std::optional<tcp::socket>> connect(const Target& target) {
        tcp::resolver resolver(ioc_);
        auto [ec, results] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
        if (ec) co_return std::nullopt;
        tcp::socket upstream(ioc_);
        for (const auto& entry : results) {
            if (!entry.endpoint().address().is_loopback()) continue;
            auto [cec] = co_await upstream.async_connect(entry.endpoint(), use_tuple);
            if (!cec) co_return std::optional<tcp::socket>(std::move(upstream));
            beast::error_code ignored;
            upstream.close(ignored);
        }
        co_return std::nullopt;
    }

    // A status-only reply marked Connection: close; every caller returns right after it, ending
    // the client connection.
    static net::awaitable<void> answer(tcp::socket& client, http::status status, unsigned version) {
        http::response<http::string_body> res{status, version};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        co_await http::async_write(client, res, use_tuple);
    }

    net::awaitable<void> serve(tcp::socket client) {
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles one message, so each request gets a new one, while `buffer`
            // persists and keeps any bytes read past the previous request.
            http::request_parser<http::string_body> parser;
            parser.body_limit(body_limit);
            auto [ec, n] = co_await http::async_read(client, buffer, parser, use_tuple);
            if (ec) co_return;
            auto req = parser.release();
            record(req);
            if (req.method() == http::verb::connect) {
                const auto target = authority_target(req.target());
                if (!target || !loopback_host(target->host))
                    co_return co_await answer(client, http::status::forbidden, req.version());
                auto upstream = co_await connect(*target);
                if (!upstream) co_return co_await answer(client, http::status::bad_gateway, req.version());
                static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
                auto [wec, w] = co_await net::async_write(client, net::buffer(established), use_tuple);
                if (wec) co_return;
                // The client may already have sent bytes after the CONNECT head, such as the start
                // of a TLS handshake, and they sit in `buffer`. They must reach upstream before
                // the tunnel starts, or the stream would be cut.
                if (buffer.size() > 0) {
                    auto [uec, u] = co_await net::async_write(*upstream, buffer.data(), use_tuple);
                    if (uec) co_return;
                }
                // Both sockets move into one shared pair held by the spawned lambda and by this
                // frame, so neither closes until both directions have finished.
                auto tunnel =
                    std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client), std::move(*upstream));
                net::co_spawn(
                    ioc_, [tunnel]() { return pump(tunnel->second, tunnel->first); }, net::detached);
                co_await pump(tunnel->first, tunnel->second);
                co_return;
            }
            const auto target = absolute_target(req.target());
            if (!target) co_return co_await answer(client, http::status::bad_request, req.version());
            if (!loopback_host(target->host)) co_return co_await answer(client, http::status::forbidden, req.version());
            auto upstream = co_await connect(*target);
            if (!upstream) co_return co_await answer(client, http::status::bad_gateway, req.version());
            // The client's keep-alive wish is saved before the upstream request is forced to
            // close, since each request uses its own upstream connection.
            const bool keep_alive = req.keep_alive();
            req.target(target->origin_form);
            req.erase("Proxy-Connection");
            req.erase(http::field::proxy_authorization);
            req.keep_alive(false);
            if (auto [wec, w] = co_await http::async_write(*upstream, req, use_tuple); wec)
                co_return co_await answer(client, http::status::bad_gateway, req.version());
            beast::flat_buffer upstream_buffer;
            http::response_parser<http::string_body> response;
            response.body_limit(body_limit);
            // A HEAD response carries headers without a body, so the parser must not wait for one.
            if (req.method() == http::verb::head) response.skip(true);
            if (auto [rec, r] = co_await http::async_read(*upstream, upstream_buffer, response, use_tuple); rec)
                co_return co_await answer(client, http::status::bad_gateway, req.version());
            auto res = response.release();
            // The loop reads another request only when the client asked for keep-alive and the
            // response was written.
            res.keep_alive(keep_alive);
            auto [cec, c] = co_await http::async_write(client, res, use_tuple);
            if (cec || !keep_alive) co_return;
        }
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {}
TestProxy::~TestProxy() = default;
std::uint16_t TestProxy::port() const { return impl_->port(); }
std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<std::string> TestProxy::request_lines() const { return impl_->lines(); }
void TestProxy::clear() { impl_->clear(); }

}  // namespace quillane::testing
