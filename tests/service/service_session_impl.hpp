/*
 * Serves one accepted socket as a coroutine-driven HTTP/1.1 connection that can turn into a
 * WebSocket. run reads each request's header and then its body with a fresh Beast parser, asks the
 * ServiceHandler for a reply, writes it, and loops while keep-alive holds. The special reply kinds
 * (stall, slow trickle, generated body) end the connection when they finish. After an upgrade, the
 * stream moves into ws_: run_websocket reads messages, while a separate ws_writer coroutine drains
 * outgoing_ and is woken by cancelling write_signal_. All members are touched only on the
 * connection's executor: send_text, close and close_now post to it, and closed_ ends every sleep
 * and wait.
 */
#pragma once
// The connection of the reference service for one stream type: HTTP/1.1 with
// keep-alive, the streaming test replies and WebSocket connections. Included
// only by service_session_plain.cpp and service_session_tls.cpp, each of which
// instantiates it for one stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "service_session.hpp"

namespace quillane::testing::session_detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The TLS handshake must finish within this time, or the tcp_stream's expiry aborts it and the
// connection ends.
constexpr auto tls_handshake_timeout = 10s;
// Beast applies its handshake_timeout to accept and to close, so this also limits how long a
// WebSocket close handshake may take.
constexpr auto ws_close_timeout = 5s;
// How often run re-checks http_stalled while the handler holds requests back.
constexpr auto stall_poll = 20ms;
// Largest WebSocket message read: 64 MiB. A bigger message makes the read fail and ends the
// connection.
constexpr std::size_t ws_message_max = 64 * 1024 * 1024;
constexpr const char* server_name = "quillane-reference-service";

// Errors come back as the first tuple element instead of being thrown, so each step checks ec
// itself.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Defined once, in service_session_plain.cpp, and shared by both stream types.
HttpRequest to_request(const http::request<http::string_body>& req);

// A Session is a Connection, which the transport can close, and a WsPeer, which the handler can
// write to or close. Each posted handler and each coroutine holds a shared_ptr to it, so it is
// destroyed only after all of them finish.
template <class Stream>
class Session final : public Connection, public WsPeer, public std::enable_shared_from_this<Session<Stream>> {
public:
    // True for any stream other than plain tcp_stream (here, the SSL stream). It selects the
    // handshake and shutdown code at compile time.
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

    // executor_ is taken from the stream parameter before that parameter is moved into stream_.
    // The timers use the same executor, so their completions run on the connection's strand.
    Session(SessionHost& owner, std::uint64_t id, Stream stream)
        : owner_(owner),
          id_(id),
          executor_(beast::get_lowest_layer(stream).get_executor()),
          stream_(std::move(stream)),
          sleep_timer_(executor_),
          write_signal_(executor_) {}
    ~Session() override;

    // The captured shared_ptr keeps the session alive until the posted close has run.
    void close_now() override {
        net::post(executor_, [self = this->shared_from_this()] { self->close_on_strand(); });
    }

    // Text queued after a close or a close request is dropped. Cancelling write_signal_ wakes
    // ws_writer, and because both run on the strand, ws_writer sees the new entry before it could
    // start another wait.
    void send_text(std::string text) override {
        net::post(executor_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
            if (self->closed_ || self->close_requested_) return;
            self->outgoing_.push_back(std::move(text));
            self->write_signal_.cancel();
        });
    }

    // Only the first close request counts. The reason is cut to the capacity of Beast's fixed
    // reason string, so a longer reason keeps only its first max_size() bytes.
    void close(std::uint16_t code, std::string reason) override {
        net::post(executor_, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            if (self->closed_ || self->close_requested_) return;
            self->close_requested_ = true;
            self->close_reason_.code = code;
            self->close_reason_.reason = reason.substr(0, self->close_reason_.reason.max_size());
            self->write_signal_.cancel();
        });
    }

    net::awaitable<void> run();

private:
    // After an upgrade, stream_ has been moved into ws_, so the socket has to be reached through
    // whichever object owns it now. Closing the socket aborts pending reads and writes, and
    // cancelling both timers wakes sleep and ws_writer.
    void close_on_strand() {
        closed_ = true;
        beast::error_code ec;
        if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
        else beast::get_lowest_layer(stream_).socket().close(ec);
        sleep_timer_.cancel();
        write_signal_.cancel();
    }

    // False once the connection has been closed.
    net::awaitable<bool> sleep(std::chrono::steady_clock::duration d) {
        if (closed_) co_return false;
        sleep_timer_.expires_after(d);
        co_await sleep_timer_.async_wait(use_tuple);
        co_return !closed_;
    }

    net::awaitable<bool> write_reply(const http::request<http::string_body>& req, HttpReply reply, bool keep_alive);
    net::awaitable<void> write_simple(unsigned status, unsigned version, std::string body);
    net::awaitable<void> send_slow_body(unsigned version, std::uint64_t bytes);
    net::awaitable<void> send_generated_body(unsigned version, const GeneratedBody& body);
    net::awaitable<void> run_websocket(http::request<http::string_body> req, HttpRequest request);
    net::awaitable<void> ws_writer();
    net::awaitable<void> graceful_close();

    SessionHost& owner_;
    std::uint64_t id_;
    net::any_io_executor executor_;
    Stream stream_;
    std::optional<websocket::stream<Stream>> ws_;
    net::steady_timer sleep_timer_;
    net::steady_timer write_signal_;
    bool closed_ = false;
    bool close_requested_ = false;
    websocket::close_reason close_reason_;
    std::deque<std::string> outgoing_;
};

template <class Stream>
Session<Stream>::~Session() {
    owner_.unregister(id_);
}

template <class Stream>
net::awaitable<void> Session<Stream>::run() {
    if constexpr (is_tls) {
        // After the handshake the expiry is cleared, so later reads of an idle keep-alive
        // connection have no deadline.
        beast::get_lowest_layer(stream_).expires_after(tls_handshake_timeout);
        auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) co_return;
        beast::get_lowest_layer(stream_).expires_never();
    }
    // The buffer lives across requests, so bytes read past the end of one request are kept for the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast request parser handles a single message, so each request gets a new one. Headers
        // are limited to 64 KiB and bodies to the host's body_limit.
        http::request_parser<http::string_body> parser;
        parser.body_limit(owner_.body_limit());
        parser.header_limit(64 * 1024);
        {
            auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, use_tuple);
            // Headers over the limit get a 431 answer, after which the connection is closed.
            if (ec == http::error::header_limit) co_return co_await write_simple(431, 11, "");
            if (ec) co_return;
        }
        // A client that sent Expect: 100-continue gets the interim response before the body is
        // read.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            // curl waits a second for this before it sends a large body anyway.
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            auto [ec, n] = co_await http::async_write(stream_, go_on, use_tuple);
            if (ec) co_return;
        }
        {
            auto [ec, n] = co_await http::async_read(stream_, buffer, parser, use_tuple);
            // A body over body_limit gets a 413 with a JSON detail, then the connection closes.
            if (ec == http::error::body_limit)
                co_return co_await write_simple(413, parser.get().version(), "{\"detail\":\"request body too large\"}");
            if (ec) co_return;
        }
        auto req = parser.release();
        HttpRequest request = to_request(req);
        ServiceHandler& handler = owner_.handler();
        // The handler sees every request before the stall wait and before any reply is chosen.
        handler.on_request(request);
        // Polls every stall_poll. A close during the wait ends the connection.
        while (handler.http_stalled())
            if (!co_await sleep(stall_poll)) co_return;
        const bool upgrade = websocket::is_upgrade(req);
        HttpReply reply = handler.handle_http(request, upgrade);
        // A close during the reply's delay ends the connection without an answer.
        if (reply.delay.count() > 0 && !co_await sleep(reply.delay)) co_return;
        switch (reply.kind) {
        // The connection stays open and silent in one-hour slices until the connection is closed.
        case HttpReply::Kind::stall_forever:
            while (co_await sleep(1h)) {
            }
            co_return;
        case HttpReply::Kind::slow_body: co_await send_slow_body(req.version(), reply.slow_body_bytes); co_return;
        case HttpReply::Kind::generated_body: co_await send_generated_body(req.version(), reply.generated); co_return;
        // accept_websocket is honoured only for an upgrade request. Otherwise the client gets a
        // plain 400 with an empty body.
        case HttpReply::Kind::accept_websocket:
            if (upgrade) co_return co_await run_websocket(std::move(req), std::move(request));
            reply = HttpReply{};
            reply.status = 400;
            break;
        case HttpReply::Kind::normal: break;
        }
        // An upgrade request answered over HTTP (a refused upgrade, for example) is never kept
        // alive.
        const bool keep_alive = req.keep_alive() && !upgrade;
        if (!co_await write_reply(req, std::move(reply), keep_alive)) co_return;
        if (!keep_alive) co_return co_await graceful_close();
    }
}

// Returns false when the write fails, and run then ends the connection. Replies with status 204 or
// 304 never carry a body. A HEAD request gets the headers with the length of the body it would
// have received: for a 12-byte body, Content-Length is 12 and no bytes follow.
template <class Stream>
net::awaitable<bool> Session<Stream>::write_reply(const http::request<http::string_body>& req, HttpReply reply,
                                                  bool keep_alive) {
    const unsigned status = reply.status;
    if (status == 204 || status == 304) reply.body.clear();
    auto fill = [&](auto& res) {
        res.result(status);
        if (!reply.reason.empty()) res.reason(reply.reason);
        res.version(req.version());
        res.set(http::field::server, server_name);
        // insert rather than set, so repeated header names from the handler are all kept.
        for (auto& [name, value] : reply.headers) res.insert(name, value);
        res.keep_alive(keep_alive);
    };
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> res;
        fill(res);
        if (status != 204 && status != 304) res.content_length(reply.body.size());
        auto [ec, n] = co_await http::async_write(stream_, res, use_tuple);
        co_return !ec;
    }
    http::response<http::string_body> res;
    fill(res);
    res.body() = std::move(reply.body);
    // Sets Content-Length from the body, or none for statuses that cannot have one.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream_, res, use_tuple);
    co_return !ec;
}

// Used for protocol errors found before a reply exists. The connection always closes afterwards,
// so a failed write is not checked.
template <class Stream>
net::awaitable<void> Session<Stream>::write_simple(unsigned status, unsigned version, std::string body) {
    http::response<http::string_body> res;
    res.result(status);
    res.version(version);
    res.set(http::field::server, server_name);
    if (!body.empty()) res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream_, res, use_tuple);
    co_await graceful_close();
}

// Announces bytes in Content-Length, then sends one 'x' per second. For example, bytes = 3 takes
// about three seconds. It stops early if the connection closes or a write fails.
template <class Stream>
net::awaitable<void> Session<Stream>::send_slow_body(unsigned version, std::uint64_t bytes) {
    http::response<http::empty_body> head{http::status::ok, version};
    head.set(http::field::server, server_name);
    head.set(http::field::content_type, "application/octet-stream");
    head.content_length(bytes);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    {
        auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_tuple);
        if (ec) co_return;
    }
    static const char byte = 'x';
    for (std::uint64_t i = 0; i < bytes; ++i) {
        if (!co_await sleep(1s)) co_return;
        auto [ec, n] = co_await net::async_write(stream_, net::buffer(&byte, 1), use_tuple);
        if (ec) co_return;
    }
    co_await graceful_close();
}

// Sends the handler's status and optional Content-Type, plus Content-Length only when
// announce_length is set. The body is prefix followed by unit repeated, written in blocks of piece
// bytes with an optional pause between blocks.
template <class Stream>
net::awaitable<void> Session<Stream>::send_generated_body(unsigned version, const GeneratedBody& body) {
    http::response<http::empty_body> head{static_cast<http::status>(body.status), version};
    head.set(http::field::server, server_name);
    if (!body.content_type.empty()) head.set(http::field::content_type, body.content_type);
    if (body.announce_length) head.content_length(body.bytes);
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer{head};
    {
        auto [ec, n] = co_await http::async_write_header(stream_, serializer, use_tuple);
        if (ec) co_return;
    }
    // A piece of 0 is treated as 1, and an empty unit as a single space, so the loop always makes
    // progress.
    const std::size_t piece = std::max<std::size_t>(body.piece, 1);
    const std::string unit = body.unit.empty() ? std::string(" ") : body.unit;
    // The units of one piece, starting at each offset into a unit.
    std::string units;
    while (units.size() < piece + unit.size()) units += unit;
    std::uint64_t sent = 0;
    while (sent < body.bytes) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(body.bytes - sent, piece));
        std::string block;
        block.reserve(size);
        if (sent < body.prefix.size()) block.assign(body.prefix, static_cast<std::size_t>(sent), size);
        if (block.size() < size) {
            // past_prefix counts how many repeated bytes have already been sent, so the pattern
            // continues across blocks. With prefix "HEAD", unit "ab" and piece 3, the blocks are
            // "HEA", then "D" plus "ab", then "aba".
            const auto past_prefix =
                sent + block.size() - std::min<std::uint64_t>(sent + block.size(), body.prefix.size());
            const auto offset = static_cast<std::size_t>(past_prefix % unit.size());
            block.append(units, offset, size - block.size());
        }
        auto [ec, n] = co_await net::async_write(stream_, net::buffer(block), use_tuple);
        if (ec) co_return;
        sent += size;
        // The pause comes only between blocks, never after the last one.
        if (body.pause.count() > 0 && sent < body.bytes && !co_await sleep(body.pause)) co_return;
    }
    co_await graceful_close();
}

// Does nothing once the connection is closed. Over TLS it sends close_notify, allowing one second.
// Over plain TCP it only shuts the sending side, so the peer reads EOF after the reply and the
// socket is closed when the session is destroyed.
template <class Stream>
net::awaitable<void> Session<Stream>::graceful_close() {
    if (closed_) co_return;
    if constexpr (is_tls) {
        beast::get_lowest_layer(stream_).expires_after(1s);
        co_await stream_.async_shutdown(use_tuple);
    } else {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
}

template <class Stream>
net::awaitable<void> Session<Stream>::run_websocket(http::request<http::string_body> req, HttpRequest request) {
    // stream_ is moved from here on, and close_on_strand reaches the socket through ws_. There is
    // no idle timeout and there are no keep-alive pings, so a silent client stays connected.
    // Turning auto-fragmentation off sends each message as a single frame.
    ws_.emplace(std::move(stream_));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = ws_close_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, server_name); }));
    ws_->read_message_max(ws_message_max);
    ws_->auto_fragment(false);
    {
        // Completes the handshake with the request that run has already read.
        auto [ec] = co_await ws_->async_accept(req, use_tuple);
        if (ec) co_return;
    }
    ServiceHandler& handler = owner_.handler();
    auto self = this->shared_from_this();
    // Text the handler queues during ws_opened waits in outgoing_ until the writer starts.
    handler.ws_opened(self, request);
    // The writer runs as its own coroutine so that one write can be in flight beside the pending
    // read. Its exceptions are discarded.
    net::co_spawn(
        executor_, [self]() { return self->ws_writer(); }, [](std::exception_ptr) {});
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_->async_read(buffer, use_tuple);
        if (ec) break;
        // Binary messages are read and ignored; only text messages reach the handler.
        if (ws_->got_text()) handler.ws_text(self, beast::buffers_to_string(buffer.data()));
    }
    // Reached on a close frame or any read error. Setting closed_ and cancelling the signal make
    // ws_writer return, and the handler is told only after the socket is closed.
    closed_ = true;
    write_signal_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    handler.ws_closed(self);
}

// Text queued before a close request is still sent, and then the close frame goes out. A write
// error just ends the writer, and the read loop then notices that the connection is gone.
template <class Stream>
net::awaitable<void> Session<Stream>::ws_writer() {
    // Beast allows one write (a close counts as one) beside the pending read.
    for (;;) {
        while (outgoing_.empty() && !close_requested_ && !closed_) {
            // The expiry is reset to the far future before each wait, because the previous wake
            // came from a cancel. No wait is pending at this point for the reset to cancel.
            write_signal_.expires_at(net::steady_timer::time_point::max());
            co_await write_signal_.async_wait(use_tuple);
        }
        if (closed_) co_return;
        if (!outgoing_.empty()) {
            std::string text = std::move(outgoing_.front());
            outgoing_.pop_front();
            ws_->text(true);
            auto [ec, n] = co_await ws_->async_write(net::buffer(text), use_tuple);
            if (ec) co_return;
            continue;
        }
        co_await ws_->async_close(close_reason_, use_tuple);
        co_return;
    }
}

// The session is registered before its first operation, as SessionHost requires, and the captured
// shared_ptr keeps it alive while run is executing. Exceptions from run are discarded.
template <class Stream>
void start_session(SessionHost& host, std::uint64_t id, Stream stream) {
    auto executor = beast::get_lowest_layer(stream).get_executor();
    auto session = std::make_shared<Session<Stream>>(host, id, std::move(stream));
    host.register_connection(id, session);
    net::co_spawn(
        executor, [session]() { return session->run(); }, [](std::exception_ptr) {});
}

}  // namespace quillane::testing::session_detail
