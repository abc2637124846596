#pragma once
// The connections of the reference service's network layer, one translation
// unit per stream type (the Beast HTTP and WebSocket templates compile slowly
// and need gigabytes each; two of them in one file needed twice that).
// service_transport.cpp owns the listener and hands each accepted socket here.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "service_wire.hpp"

namespace quillane::testing {

class Connection {
public:
    virtual ~Connection() = default;
    // Any thread: closes the socket on the connection's strand, which ends
    // every pending operation and wait of the connection.
    virtual void close_now() = 0;
};

// What a connection needs of the transport that accepted it.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual ServiceHandler& handler() = 0;
    virtual std::size_t body_limit() const = 0;
    // Called before the connection's first operation starts, and when it is destroyed.
    virtual void register_connection(std::uint64_t id, std::weak_ptr<Connection> connection) = 0;
    virtual void unregister(std::uint64_t id) = 0;
};

// Start serving one accepted socket (already on a strand of its own) over plain
// TCP or TLS. The connection keeps itself alive until it ends.
void start_plain_session(SessionHost& host, std::uint64_t id, boost::asio::ip::tcp::socket socket);
void start_tls_session(SessionHost& host, std::uint64_t id, boost::asio::ip::tcp::socket socket,
                       boost::asio::ssl::context& tls);

}  // namespace quillane::testing
