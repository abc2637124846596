// Beast lives here and nowhere else in the sync module (see ws_client.hpp).

#include "sync/ws_client.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http_client.hpp"

namespace quillane::sync::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One TLS context per set of trusted roots, built once: parsing the ~140
// built-in roots costs milliseconds, and an SSL_CTX may serve many
// connections on many threads once it is set up (and its roots settled).
Result<std::shared_ptr<ssl::context>> tls_context(const std::string& extra_root_pem) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    std::lock_guard lock(mutex);
    if (auto it = contexts.find(extra_root_pem); it != contexts.end()) return it->second;

    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    const std::string_view roots = http::builtin_root_certificates();
    if (roots.empty()) return fail("no built-in root certificates");
    context->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
    if (ec) return fail("loading the built-in root certificates: " + ec.message());
    if (!extra_root_pem.empty()) {
        context->add_certificate_authority(asio::buffer(extra_root_pem), ec);
        if (ec) return fail("loading the extra root certificate: " + ec.message());
    }
    context->set_verify_mode(ssl::verify_peer);
    // Sessions on several runtime threads handshake on this context at once.
    http::settle_trusted_store(SSL_CTX_get_cert_store(context->native_handle()));
    contexts.emplace(extra_root_pem, context);
    return context;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string close_frame_text(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) return "(no close code)";
    return fmt::format("(code {}, reason \"{}\")", static_cast<unsigned>(reason.code),
                       std::string(reason.reason.data(), reason.reason.size()));
}

}  // namespace

namespace detail {

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    explicit ConnectionImpl(asio::any_io_executor executor)
        : executor_(executor), channel_(executor, 1), watchdog_(executor), closing_watchdog_(executor) {}
    virtual ~ConnectionImpl() = default;

    virtual asio::awaitable<Status> send_text(std::string text) = 0;

    MessageChannel& channel() { return channel_; }
    Connection::clock::time_point last_control_frame() const {
        return Connection::clock::time_point(Connection::clock::duration(last_control_.load()));
    }
    bool close_received() const { return close_received_.load(); }

    // Closes everything now; safe to call more than once. Runs on the
    // connection's executor (the task that opened it, or the watchdog), or
    // after the runtime has stopped: never beside a handler on another thread.
    // It does not post, since a runtime being torn down may destroy the frame
    // that owns the connection after its strands are gone.
    void drop() {
        dropped_ = true;
        channel_.close();
        ++watch_sequence_;
        watchdog_.cancel();
        closing_watchdog_.cancel();
        close_socket();
    }

protected:
    virtual void close_socket() = 0;

    // Drops the socket when `limit` passes before disarm(). A cancelled wait
    // can still complete as expired when the disarm came too late; the
    // sequence number tells that case apart.
    void arm(std::chrono::milliseconds limit) {
        fired_ = false;
        const std::uint64_t sequence = ++watch_sequence_;
        watchdog_.expires_after(limit);
        watchdog_.async_wait([weak = weak_from_this(), sequence](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->watch_sequence_ != sequence) return;
            self->fired_ = true;
            self->close_socket();
        });
    }
    // True when the limit had passed.
    bool disarm() {
        ++watch_sequence_;
        watchdog_.cancel();
        return fired_;
    }

    void note_control_frame() { last_control_.store(Connection::clock::now().time_since_epoch().count()); }

    // The peer's close frame has been read. From here on its code and reason
    // are the connection's outcome, whatever the transport does next: Beast
    // answers with our close frame and then waits for the peer to end the
    // stream, with no limit of its own on that wait when the peer started
    // the close (its closing timer is armed only by a close we start).
    void note_close_frame(std::chrono::milliseconds limit) {
        if (close_received_.exchange(true)) return;
        closing_watchdog_.expires_after(limit);
        closing_watchdog_.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!ec && self) self->close_socket();
        });
    }

    asio::any_io_executor executor_;
    MessageChannel channel_;
    asio::steady_timer watchdog_;
    asio::steady_timer closing_watchdog_;
    std::uint64_t watch_sequence_ = 0;
    bool fired_ = false;
    bool dropped_ = false;
    std::atomic<Connection::clock::rep> last_control_{0};
    std::atomic<bool> close_received_{false};
};

}  // namespace detail

namespace {

template <class Stream>
class StreamConnection final : public detail::ConnectionImpl {
public:
    static constexpr bool is_tls = std::is_same_v<Stream, ssl::stream<tcp::socket>>;

    // tls_context is null for plain TCP; it must outlive the stream.
    StreamConnection(asio::any_io_executor executor, std::shared_ptr<ssl::context> tls_context)
        : ConnectionImpl(executor), tls_context_(std::move(tls_context)), ws_(make_stream(executor, tls_context_)) {}

    websocket::stream<Stream>& ws() { return ws_; }

    asio::awaitable<Status> open(const HandshakeRequest& request, const ConnectOptions& options) {
        arm(options.timeout);
        Status result = co_await open_unguarded(request);
        const bool timed_out = disarm();
        if (timed_out) {
            co_return fail(fmt::format("timed out after {} ms connecting to {}:{}", options.timeout.count(),
                                       request.host, request.port));
        }
        if (!result) co_return result;
        send_timeout_ = options.send_timeout;
        close_timeout_ = options.close_timeout;
        ws_.text(true);
        // One message, one frame: Beast would otherwise split every message
        // into frames of its write buffer's size (4096 bytes).
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            note_control_frame();
            if (kind == websocket::frame_type::close) note_close_frame(close_timeout_);
        });
        co_return Status{};
    }

    asio::awaitable<Status> send_text(std::string text) override {
        if (dropped_) co_return fail("connection dropped");
        arm(send_timeout_);
        auto [ec, written] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
        (void)written;
        const bool timed_out = disarm();
        // Once the peer's close frame is in, a write can only fail: Beast
        // aborts one queued behind the closing handshake (Boost 1.81 says
        // operation_aborted, not closed), or the transport is already gone.
        // The peer would not have read the message anyway, and the close
        // frame, still to come from the channel, decides what follows.
        if (close_received() || (!timed_out && (!ec || ec == websocket::error::closed))) co_return Status{};
        if (timed_out) co_return fail(fmt::format("timed out after {} ms writing a frame", send_timeout_.count()));
        co_return fail(ec.message());
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<StreamConnection> self) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await self->ws_.async_read(buffer, tuple_awaitable);
            (void)size;
            if (self->dropped_) co_return;
            Message message;
            if (!ec) {
                message.kind = self->ws_.got_text() ? Message::Kind::text : Message::Kind::binary;
                message.data = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
            } else if (ec == websocket::error::closed || self->close_received()) {
                // A close frame that has been read decides, also when the
                // closing handshake then failed on the transport (a peer that
                // dropped TCP at once, a TLS stream without close_notify, one
                // that outlasted the closing limit).
                const auto& reason = self->ws_.reason();
                message.kind = Message::Kind::close;
                message.data = close_frame_text(reason);
                if (reason.code != websocket::close_code::none) {
                    message.close_code = static_cast<std::uint16_t>(reason.code);
                }
            } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
                message.kind = Message::Kind::end;
            } else {
                message.kind = Message::Kind::error;
                message.data = ec.message();
            }
            const bool last = message.kind != Message::Kind::text && message.kind != Message::Kind::binary;
            auto [send_ec] = co_await self->channel_.async_send(error_code{}, std::move(message), tuple_awaitable);
            if (send_ec || last) co_return;
        }
    }

private:
    void close_socket() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        if (resolver_) resolver_->cancel();
    }

    asio::awaitable<Status> open_unguarded(const HandshakeRequest& request) {
        resolver_.emplace(executor_);
        auto [resolve_ec, endpoints] = co_await resolver_->async_resolve(request.host, request.port, tuple_awaitable);
        if (resolve_ec) co_return fail(fmt::format("resolving {}: {}", request.host, resolve_ec.message()));
        resolver_.reset();

        auto [connect_ec, endpoint] =
            co_await asio::async_connect(beast::get_lowest_layer(ws_), endpoints, tuple_awaitable);
        (void)endpoint;
        if (connect_ec) {
            co_return fail(fmt::format("connecting to {}:{}: {}", request.host, request.port, connect_ec.message()));
        }

        if constexpr (is_tls) {
            auto& tls = ws_.next_layer();
            // SNI carries names only; an IP literal is checked against the
            // certificate's IP entries instead.
            if (!is_ip_literal(request.host) && !SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str())) {
                co_return fail("TLS: cannot set the server name");
            }
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(request.host));
            auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (tls_ec) co_return fail("TLS handshake: " + tls_ec.message());
        }

        // Beast's handshake limit covers the upgrade (beside our own
        // watchdog) and a close we would start; a close the peer starts is
        // bounded by note_close_frame. Reads as such get no limit: the
        // session's dead-socket timer watches for silence.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_limit_);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(
            websocket::stream_base::decorator([authorization = request.authorization](websocket::request_type& req) {
                req.erase(beast::http::field::user_agent);
                req.set(beast::http::field::authorization, authorization);
            }));
        websocket::response_type response;
        auto [ws_ec] = co_await ws_.async_handshake(response, request.host_header, request.target, tuple_awaitable);
        if (ws_ec == websocket::error::upgrade_declined) {
            co_return fail(
                fmt::format("WebSocket upgrade refused: {} {}", response.result_int(), std::string(response.reason())));
        }
        if (ws_ec) co_return fail("WebSocket handshake: " + ws_ec.message());
        co_return Status{};
    }

public:
    std::chrono::milliseconds handshake_limit_{30000};

private:
    static websocket::stream<Stream> make_stream(asio::any_io_executor executor,
                                                 const std::shared_ptr<ssl::context>& tls_context) {
        if constexpr (is_tls) {
            return websocket::stream<Stream>(executor, *tls_context);
        } else {
            return websocket::stream<Stream>(executor);
        }
    }

    std::shared_ptr<ssl::context> tls_context_;
    websocket::stream<Stream> ws_;
    std::optional<tcp::resolver> resolver_;
    std::chrono::milliseconds send_timeout_{30000};
    std::chrono::milliseconds close_timeout_{5000};
};

template <class Stream>
asio::awaitable<Result<Connection>> open_connection(std::shared_ptr<StreamConnection<Stream>> impl,
                                                    const HandshakeRequest& request, const ConnectOptions& options,
                                                    asio::any_io_executor executor) {
    impl->handshake_limit_ = options.timeout;
    Status opened = fail("");
    try {
        opened = co_await impl->open(request, options);
    } catch (const boost::system::system_error&) {
        throw;  // the task is being aborted
    } catch (const std::exception& e) {
        // Beast refuses what it cannot write (a header field over its
        // limit) by throwing: a failed connect like any other, retried with
        // back-off, never the end of the session.
        opened = fail(fmt::format("WebSocket handshake: {}", e.what()));
    }
    if (!opened) {
        impl->drop();
        co_return fail(opened.error());
    }
    asio::co_spawn(executor, StreamConnection<Stream>::read_loop(impl), asio::detached);
    co_return Connection(std::move(impl));
}

}  // namespace

Connection::Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->drop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Connection::~Connection() {
    if (impl_) impl_->drop();
}

asio::awaitable<Status> Connection::send_text(std::string text) { return impl_->send_text(std::move(text)); }
MessageChannel& Connection::messages() { return impl_->channel(); }
Connection::clock::time_point Connection::last_control_frame() const { return impl_->last_control_frame(); }
bool Connection::close_received() const { return impl_->close_received(); }

asio::awaitable<Result<Connection>> connect(HandshakeRequest request, ConnectOptions options) {
    auto executor = co_await asio::this_coro::executor;
    if (request.scheme != "ws" && request.scheme != "wss") {
        co_return fail(fmt::format("unsupported URL scheme \"{}\"", request.scheme));
    }
    if (request.port.empty()) co_return fail("no port in the URL");
    if (request.scheme == "ws") {
        auto impl = std::make_shared<StreamConnection<tcp::socket>>(executor, nullptr);
        co_return co_await open_connection(std::move(impl), request, options, executor);
    }
    auto context = tls_context(options.extra_root_pem);
    if (!context) co_return fail(context.error());
    auto impl = std::make_shared<StreamConnection<ssl::stream<tcp::socket>>>(executor, std::move(*context));
    co_return co_await open_connection(std::move(impl), request, options, executor);
}

}  // namespace quillane::sync::ws
