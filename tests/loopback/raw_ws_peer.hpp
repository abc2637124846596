#pragma once
// A WebSocket server on 127.0.0.1 that does exactly what a test scripts, frame
// by frame and down to the transport (a close frame followed by a dropped
// socket, a TLS stream cut without close_notify, a socket held open), which
// the reference service, being correct, never does.
//
// Each accepted connection runs on a thread of its own: the upgrade is
// answered (101 with the matching accept value), then the script gets the
// connection. Plain HTTP requests (the token refresh) get `http_reply`. The
// destructor wakes every blocked read and joins the threads.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "reference_service.hpp"

namespace quillane::testing {

// A whole HTTP reply with a JSON body, after which the peer closes.
inline std::string json_reply(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct RawWsPeerOptions {
    bool tls = false;
    // Receive buffer of accepted sockets (0: the system's), so that a
    // client's writes stall soon when the script reads nothing.
    int receive_buffer = 0;
    // The whole reply to any request that is not an upgrade.
    std::string http_reply = json_reply(401, "Unauthorized", R"({"detail":"token expired"})");
};

class RawWsPeer {
public:
    enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

    struct Frame {
        bool fin = false;
        std::uint8_t opcode = 0;
        std::string payload;  // unmasked
    };

    // One upgraded connection, used from its script's thread only.
    class Connection {
    public:
        // The next frame from the client; nothing once the stream has ended.
        std::optional<Frame> read_frame() {
            if (!fill(2)) return std::nullopt;
            Frame frame;
            const auto b0 = static_cast<std::uint8_t>(pending_[0]);
            const auto b1 = static_cast<std::uint8_t>(pending_[1]);
            frame.fin = (b0 & 0x80) != 0;
            frame.opcode = b0 & 0x0f;
            std::size_t header = 2;
            std::uint64_t length = b1 & 0x7f;
            const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (!fill(header + extra + 4)) return std::nullopt;
            if (extra != 0) {
                length = 0;
                for (std::size_t i = 0; i < extra; ++i)
                    length = (length << 8) | static_cast<std::uint8_t>(pending_[2 + i]);
            }
            header += extra;
            const bool masked = (b1 & 0x80) != 0;
            const std::string mask = masked ? pending_.substr(header, 4) : std::string(4, '\0');
            if (masked) header += 4;
            if (!fill(header + length)) return std::nullopt;
            frame.payload = pending_.substr(header, length);
            for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
            pending_.erase(0, header + length);
            return frame;
        }

        // Frames until the client's close frame; false when the stream ended first.
        bool read_until_close() {
            while (auto frame = read_frame()) {
                if (frame->opcode == close) return true;
            }
            return false;
        }

        bool send_frame(std::uint8_t opcode, std::string_view payload) {
            std::string out;
            out.push_back(static_cast<char>(0x80 | opcode));
            if (payload.size() < 126) {
                out.push_back(static_cast<char>(payload.size()));
            } else if (payload.size() <= 0xffff) {
                out.push_back(static_cast<char>(126));
                for (int shift : {8, 0}) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
            } else {
                out.push_back(static_cast<char>(127));
                for (int shift = 56; shift >= 0; shift -= 8) {
                    out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
                }
            }
            out.append(payload);
            return write(out);
        }

        bool send_close(std::uint16_t code, std::string_view reason = {}) {
            std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
            payload.append(reason);
            return send_frame(close, payload);
        }

        // Closes the socket now: for TLS without close_notify.
        void drop() {
            std::lock_guard lock(owner_.mutex_);
            // Forgotten first, so the destructor never shuts down the number
            // once another socket of the process has it.
            std::erase(owner_.open_fds_, socket_.native_handle());
            boost::system::error_code ignored;
            socket_.close(ignored);
        }

        // Keeps the connection exactly as it is (reading nothing) until the
        // peer is destroyed.
        void hold() {
            std::unique_lock lock(owner_.mutex_);
            owner_.stopping_cv_.wait(lock, [&] { return owner_.stopping_; });
        }

    private:
        friend class RawWsPeer;
        Connection(RawWsPeer& owner, boost::asio::ip::tcp::socket socket) : owner_(owner), socket_(std::move(socket)) {}

        bool fill(std::size_t n) {
            char chunk[65536];
            while (pending_.size() < n) {
                boost::system::error_code ec;
                const std::size_t got = tls_ ? tls_->read_some(boost::asio::buffer(chunk), ec)
                                             : socket_.read_some(boost::asio::buffer(chunk), ec);
                if (ec) return false;
                pending_.append(chunk, got);
            }
            return true;
        }
        bool write(std::string_view bytes) {
            boost::system::error_code ec;
            if (tls_) {
                boost::asio::write(*tls_, boost::asio::buffer(bytes), ec);
            } else {
                boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
            }
            return !ec;
        }

        RawWsPeer& owner_;
        boost::asio::ip::tcp::socket socket_;
        std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
        std::string pending_;
    };

    using Script = std::function<void(Connection&)>;

    using Options = RawWsPeerOptions;

    explicit RawWsPeer(Script script, Options options = {}) : script_(std::move(script)), options_(std::move(options)) {
        if (options_.tls) {
            const std::string ca = test_ca_pem_path();
            const std::string dir = ca.substr(0, ca.rfind('/') + 1);
            tls_context_.use_certificate_chain_file(dir + "server.pem");
            tls_context_.use_private_key_file(dir + "server.key", boost::asio::ssl::context::pem);
        }
        if (options_.receive_buffer > 0) {
            acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(options_.receive_buffer));
        }
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~RawWsPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Wakes every blocked accept and read (closing alone does not on Linux).
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        stopping_cv_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accept_thread_.join();
        for (auto& t : connection_threads_) t.join();
    }

    RawWsPeer(const RawWsPeer&) = delete;
    RawWsPeer& operator=(const RawWsPeer&) = delete;

    std::string url() const {
        return std::string(options_.tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    int upgrades() const { return upgrades_; }
    // Request lines ("POST /path HTTP/1.1") of the requests that were no upgrade.
    std::vector<std::string> http_requests() const {
        std::lock_guard lock(mutex_);
        return http_requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mutex_);
            if (ec || stopping_) return;
            open_fds_.push_back(socket.native_handle());
            connections_.push_back(std::unique_ptr<Connection>(new Connection(*this, std::move(socket))));
            Connection& connection = *connections_.back();
            connection_threads_.emplace_back([this, &connection] { serve(connection); });
        }
    }

    void serve(Connection& c) {
        if (options_.tls) {
            c.tls_.emplace(c.socket_, tls_context_);
            boost::system::error_code ec;
            c.tls_->handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) return;
        }
        std::size_t end = std::string::npos;
        for (std::size_t want = 1; (end = c.pending_.find("\r\n\r\n")) == std::string::npos;
             want = c.pending_.size() + 1) {
            if (!c.fill(want)) return;
        }
        const std::string head = c.pending_.substr(0, end + 4);
        c.pending_.erase(0, end + 4);
        const std::string key = header_value(head, "sec-websocket-key");
        if (key.empty()) {
            {
                std::lock_guard lock(mutex_);
                http_requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            (void)c.write(options_.http_reply);
            c.drop();
            return;
        }
        const std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept_value(key) + "\r\n\r\n";
        if (!c.write(response)) return;
        ++upgrades_;
        script_(c);
    }

    // The value of a header (name in lower case), empty when absent.
    static std::string header_value(const std::string& head, const std::string& name) {
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        std::size_t from = at + name.size() + 3;
        while (from < head.size() && head[from] == ' ') ++from;
        return head.substr(from, head.find("\r\n", from) - from);
    }

    static std::string accept_value(const std::string& key) {
        const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
        unsigned char out[64];
        const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    Script script_;
    Options options_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_context_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_, boost::asio::ip::tcp::v4()};
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<int> open_fds_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::thread> connection_threads_;
    std::vector<std::string> http_requests_;
    std::atomic<int> upgrades_{0};
};

}  // namespace quillane::testing
