// The reference service's network layer: the listener and the connection
// table, over plain TCP or TLS. The connections themselves (Beast HTTP and
// WebSocket code, slow to compile) live in service_session_*.cpp; what is
// answered is decided by the ServiceHandler.
//
// Threads: one io_context run by two threads. Every connection lives on its
// own strand, the listener on another; public calls reach them by posting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "service_session.hpp"
#include "service_wire.hpp"

namespace quillane::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The longest drop_all waits for connections to unregister; after that it returns anyway.
constexpr auto stop_deadline = 5s;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Implements Transport for the public side and SessionHost for the connections it accepts.
class TransportImpl final : public Transport, public SessionHost {
public:
    // Two threads run the io_context. The work guard keeps them alive while nothing is pending,
    // and they start before start() because on_listener blocks until the listener strand has run.
    // When TLS is on, only TLS 1.2 and newer are allowed, and a certificate or key that cannot be
    // loaded throws. If listening fails, the threads are joined before the exception leaves.
    TransportImpl(ServiceHandler& handler, TransportOptions options)
        : handler_(handler), options_(std::move(options)), port_(options_.port) {
        if (options_.tls) {
            ssl_.emplace(ssl::context::tls_server);
            ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            ssl_->use_certificate_chain_file(options_.certificate_pem_path);
            ssl_->use_private_key_file(options_.private_key_pem_path, ssl::context::pem);
        }
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        if (auto error = start()) {
            shutdown_threads();
            throw std::runtime_error("reference service cannot listen: " + *error);
        }
    }

    ~TransportImpl() override {
        stop();
        shutdown_threads();
    }

    // running_ is set even when refusing, so a later set_refuse(false) opens the listener.
    std::optional<std::string> start() override {
        return on_listener([this]() -> std::optional<std::string> {
            running_ = true;
            return refuse_ ? std::nullopt : open_listener();
        });
    }

    void stop() override {
        on_listener([this]() -> std::optional<std::string> {
            running_ = false;
            close_listener();
            return std::nullopt;
        });
        drop_all();
    }

    // Strong references are collected under the lock and closed after it is released. open is
    // cleared before the lock is taken again, because dropping the last reference runs ~Session,
    // which calls unregister, and unregister locks mutex_.
    void drop_all() override {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, weak] : connections_)
                if (auto c = weak.lock()) open.push_back(std::move(c));
        }
        for (auto& c : open) c->close_now();
        open.clear();
        std::unique_lock lock(mutex_);
        gone_.wait_for(lock, stop_deadline, [this] { return connections_.empty(); });
    }

    // Refusing closes the listener. Lifting the refusal reopens it only after start and only if it
    // is not already open, and a bind failure is returned.
    void set_refuse(bool refuse) override {
        on_listener([this, refuse]() -> std::optional<std::string> {
            refuse_ = refuse;
            if (refuse) close_listener();
            else if (running_ && !acceptor_.is_open()) return open_listener();
            return std::nullopt;
        });
    }

    // Atomic because the listener strand writes it while any thread may read it. With port 0 the
    // first bind picks a free port and stores it, so a later reopen binds that same port.
    std::uint16_t port() const override { return port_.load(); }
    bool tls() const override { return options_.tls; }

    ServiceHandler& handler() override { return handler_; }
    std::size_t body_limit() const override { return options_.body_limit; }

    void register_connection(std::uint64_t id, std::weak_ptr<Connection> connection) override {
        std::lock_guard lock(mutex_);
        connections_[id] = std::move(connection);
    }

    void unregister(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        connections_.erase(id);
        // Wakes drop_all when the last connection is gone.
        if (connections_.empty()) gone_.notify_all();
    }

private:
    // Runs f on the listener's strand and waits for its result. Never call
    // from one of the transport's own threads.
    template <class F>
    std::optional<std::string> on_listener(F f) {
        std::promise<std::optional<std::string>> done;
        auto result = done.get_future();
        // Capturing by reference is sound here because this function blocks in result.get() until
        // the lambda has run. An exception thrown by f becomes the returned error text.
        net::dispatch(listener_strand_, [&] {
            try {
                done.set_value(f());
            } catch (const std::exception& e) {
                done.set_value(std::string(e.what()));
            }
        });
        return result.get();
    }

    std::optional<std::string> open_listener() {
        if (acceptor_.is_open()) return std::nullopt;
        boost::system::error_code ec;
        // Listens on the IPv4 loopback address only. Any failing step closes the acceptor, so a
        // later attempt starts fresh.
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port_.load());
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            return ec.message();
        }
        port_ = acceptor_.local_endpoint(ec).port();
        // The new generation number tells the previous accept loop, which shares acceptor_, to
        // stop.
        net::co_spawn(listener_strand_, accept_loop(++listen_generation_), net::detached);
        return std::nullopt;
    }

    void close_listener() {
        // Bumped before closing, so the loop woken by the abort sees a stale generation and exits.
        ++listen_generation_;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    net::awaitable<void> accept_loop(std::uint64_t generation) {
        for (;;) {
            // Each accepted socket gets a new strand of its own. The generation check after each
            // wake stops an old loop even when acceptor_ has been reopened meanwhile.
            auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(ioc_), use_tuple);
            if (generation != listen_generation_) co_return;  // listener closed meanwhile
            if (ec) {
                if (ec == net::error::operation_aborted) co_return;
                // Out of descriptors and the like: back off a little instead of spinning.
                net::steady_timer pause(listener_strand_, 10ms);
                co_await pause.async_wait(use_tuple);
                if (generation != listen_generation_) co_return;
                continue;
            }
            // Nagle's algorithm is disabled so small replies go out at once. Connection ids come
            // from ++next_id_ and so start at 1.
            socket.set_option(tcp::no_delay(true), ec);
            if (ssl_) start_tls_session(*this, ++next_id_, std::move(socket), *ssl_);
            else start_plain_session(*this, ++next_id_, std::move(socket));
        }
    }

    // Releases the work guard and stops the context, so run() returns in both threads.
    void shutdown_threads() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    ServiceHandler& handler_;
    TransportOptions options_;
    std::atomic<std::uint16_t> port_;

    // Declared before the io_context: sessions destroyed with the context's
    // pending work still unregister here.
    std::mutex mutex_;
    std::condition_variable gone_;
    // Holds weak references, so the table never keeps a connection alive. Each entry is removed by
    // the session's destructor.
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::atomic<std::uint64_t> next_id_{0};

    // Declared before ioc_, so the TLS context is destroyed after the io_context and any sessions
    // it still holds.
    std::optional<ssl::context> ssl_;
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
    net::strand<net::io_context::executor_type> listener_strand_ = net::make_strand(ioc_);
    tcp::acceptor acceptor_{listener_strand_};
    std::uint64_t listen_generation_ = 0;  // listener strand only
    bool running_ = false;                 // listener strand only
    bool refuse_ = false;                  // listener strand only
    std::vector<std::thread> threads_;
};

}  // namespace

// Throws std::runtime_error when the listener cannot be opened.
std::unique_ptr<Transport> make_transport(ServiceHandler& handler, TransportOptions options) {
    return std::make_unique<TransportImpl>(handler, std::move(options));
}

}  // namespace quillane::testing
