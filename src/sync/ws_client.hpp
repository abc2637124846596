#pragma once
// The WebSocket client of the sync session: Boost.Beast over TLS (wss) or
// plain TCP (ws), kept in ws_client.cpp alone because that translation unit
// takes over a minute to compile.
//
// Contract:
// - Threads: `connect` is awaited from one task; the connection's socket, its
//   reader and every completion live on that task's executor (its strand).
//   Use a connection only from the task that opened it.
// - TLS: server-name indication (not for IP literals), the peer's certificate
//   checked against the program's built-in public roots (the same list the
//   HTTP client compiles in), and the host name (or IP literal) checked
//   against the certificate. The operating system's store is never read.
// - Deadlines: resolving, TCP connect, TLS and the upgrade share one limit
//   (`ConnectOptions::timeout`); each frame written has its own
//   (`ConnectOptions::send_timeout`). A connection whose write stalls past it
//   is dropped. Reads have no limit here: the session's dead-socket timer
//   decides when a silent connection is dead. Once the peer's close frame has
//   arrived, the closing handshake has `ConnectOptions::close_timeout`, after
//   which the socket is dropped, so a peer that never ends the stream cannot
//   hold the reader.
// - A close frame that has been read is the reader's last message (kind
//   close, with its code), however the transport ends afterwards.
// - Reading: a reader coroutine of the connection reads whole messages and
//   hands each, and finally the reason the socket ended, to `messages()`.
//   The channel is safe to wait on inside a parallel group (a cancelled
//   receive loses nothing); a Beast read is never cancelled mid-frame.
//   Ping frames are answered by Beast itself and reach the channel only as
//   the time of `last_control_frame()`.
// - Dropping the connection (destroying it) closes the socket without a close
//   frame; the reader then ends by itself.
// - Failures are texts from the libraries, for log lines.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace quillane::sync::ws {

using namespace std::chrono_literals;

// Everything the client needs to open one connection; built from the
// WebSocket URL and the device token by `build_handshake_request`
// (protocol.hpp).
struct HandshakeRequest {
    std::string scheme;         // "ws" or "wss"; anything else fails to connect
    std::string host;           // for DNS, SNI and the certificate check; IPv6 without brackets
    std::string port;           // explicit, or "443"/"80" by scheme, empty for another scheme without one
    std::string host_header;    // the URL's authority without user information
    std::string target;         // path and query, "/" when the URL has no path
    std::string authorization;  // "Bearer <token>"
};

struct ConnectOptions {
    // The HTTP client's whole-exchange limit.
    std::chrono::milliseconds timeout = 30s;
    std::chrono::milliseconds send_timeout = 30s;
    // From the peer's close frame to the end of the stream.
    std::chrono::milliseconds close_timeout = 5s;
    // Tests only: one more trusted root (PEM) beside the built-in list.
    std::string extra_root_pem;
};

// One result of reading the socket.
struct Message {
    enum class Kind { text, binary, close, error, end };
    Kind kind = Kind::end;
    // text/binary: the payload; close: the close frame as printed for the log;
    // error: the error text.
    std::string data;
    // close: the frame's code, when it had one.
    std::optional<std::uint16_t> close_code;
};

using MessageChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

namespace detail {
class ConnectionImpl;
}

class Connection {
public:
    using clock = std::chrono::steady_clock;

    explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Drops the socket without a close frame.
    ~Connection();

    // Writes one text frame and waits until it is flushed. A connection whose
    // peer has sent its close frame counts as success (the close frame is
    // still to come from messages()); any other
    // failure (a write error, the send limit) is an error text, and the
    // socket is dropped on a time-out.
    boost::asio::awaitable<Status> send_text(std::string text);

    // Every message the reader took off the socket, in order; the last item is
    // of kind close, error or end, after which the channel sees no more.
    MessageChannel& messages();

    // When the peer last sent a control frame (ping, pong or close); the epoch
    // value while none has come.
    clock::time_point last_control_frame() const;

    // The peer's close frame has been read; messages() ends with it within
    // the closing limit.
    bool close_received() const;

private:
    std::shared_ptr<detail::ConnectionImpl> impl_;
};

// Resolves, connects, does TLS for "wss" and the upgrade with the request's
// Authorization header. A reply other than 101 (e.g. 401) is a failure.
boost::asio::awaitable<Result<Connection>> connect(HandshakeRequest request, ConnectOptions options);

}  // namespace quillane::sync::ws
