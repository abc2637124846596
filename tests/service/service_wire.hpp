#pragma once
// The seam between the network layer of the reference service (Beast/Asio,
// one slow translation unit) and everything it serves (plain C++). The
// network layer parses requests into these records, hands them to a
// ServiceHandler and writes back what it answers; the handler never sees a
// socket, so edits to routes do not recompile Beast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: origin form, path and query
    HeaderList headers;  // names lower-cased, in arrival order
    std::string body;    // raw bytes

    // The first header of that (lower-case) name, or empty.
    std::string header(std::string_view lower_name) const;
    std::string path() const;   // target up to '?'
    std::string query() const;  // after '?', empty when none
};

// A reply body made up while it is written, never held whole: `prefix`, then
// `unit` repeated, `bytes` in all (the last unit may be cut). Announced with
// its Content-Length, or without one and ended by closing the connection.
// Written in writes of `piece` bytes, `pause` after each (a slow link).
struct GeneratedBody {
    std::string prefix = {};
    std::string unit = " ";
    std::uint64_t bytes = 0;
    bool announce_length = true;
    unsigned status = 200;
    std::string content_type = "application/json";
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};
};

struct HttpReply {
    // What the network layer does with the request instead of (or before)
    // writing an ordinary reply.
    enum class Kind {
        normal,
        stall_forever,   // read, never answer, until the connection is closed
        slow_body,       // head with Content-Length slow_body_bytes, then one byte per second
        generated_body,  // the head and body of `generated`
        accept_websocket,
    };
    Kind kind = Kind::normal;
    unsigned status = 200;
    std::string reason;  // the status line's reason phrase; empty: the standard one
    HeaderList headers;  // Content-Type goes here as well
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::uint64_t slow_body_bytes = 0;
    GeneratedBody generated;
};

// A reply with a status, a Content-Type (none when empty) and a body.
inline HttpReply reply_with(unsigned status, std::string content_type, std::string body) {
    HttpReply reply;
    reply.status = status;
    if (!content_type.empty()) reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

// One accepted WebSocket connection as the handler sees it. Both calls only
// queue work on the connection's own executor: they never block, may be made
// from any thread and under any lock, and are no-ops once it has closed.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    virtual void send_text(std::string text) = 0;
    // Sends a close frame with the code after the texts already queued.
    virtual void close(std::uint16_t code, std::string reason) = 0;
};

// Called by the network layer from its own threads, concurrently for different
// connections; one connection's calls come one at a time and in order.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // Every request as soon as it has been read (before any stall or delay).
    virtual void on_request(const HttpRequest& request) = 0;
    // While true, requests that have been read wait before they are served.
    virtual bool http_stalled() const = 0;
    // The reply; websocket_upgrade tells that the request asks for an upgrade.
    virtual HttpReply handle_http(const HttpRequest& request, bool websocket_upgrade) = 0;
    // After the upgrade reply has been written.
    virtual void ws_opened(const std::shared_ptr<WsPeer>& peer, const HttpRequest& upgrade_request) = 0;
    virtual void ws_text(const std::shared_ptr<WsPeer>& peer, std::string text) = 0;
    // Once per opened peer, when its connection has ended for whatever reason.
    virtual void ws_closed(const std::shared_ptr<WsPeer>& peer) = 0;
};

// The network layer (service_transport.cpp). Owns the io_context and its
// threads; listens on 127.0.0.1 only.
struct TransportOptions {
    bool tls = false;
    std::uint16_t port = 0;  // 0: let the system pick one
    std::string certificate_pem_path;
    std::string private_key_pem_path;
    std::size_t body_limit = 0;  // larger request bodies get 413
};

class Transport {
public:
    virtual ~Transport() = default;
    // Listen (again) on the port; fails when it cannot bind.
    virtual std::optional<std::string> start() = 0;  // error text or nothing
    // Close the listener and every connection; returns once they are gone
    // (or after a few seconds at most).
    virtual void stop() = 0;
    // Close every open connection now; the listener stays.
    virtual void drop_all() = 0;
    // Close (true) or reopen (false) the listener without touching connections.
    virtual void set_refuse(bool refuse) = 0;
    virtual std::uint16_t port() const = 0;
    virtual bool tls() const = 0;
};

// Throws std::runtime_error when the first listen fails.
std::unique_ptr<Transport> make_transport(ServiceHandler& handler, TransportOptions options);

}  // namespace quillane::testing
