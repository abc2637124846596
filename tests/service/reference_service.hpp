#pragma once
// The reference service: a real small server on 127.0.0.1 that speaks the
// whole REST and WebSocket contract the desktop client relies on, with
// switches for faults. Test and development equipment, not product code.
//
// Life and threads: the constructor starts it listening (port 0 picks a free
// port, kept for the object's life); it serves on two threads of its own with
// its own io_context. Every public member may be called from any thread
// except the service's own (no call from inside a handler: there is none).
// State lives in memory only; nothing is written to disk.
//
// Routes, the exact reply shapes and the deterministic AI answers are listed
// in tests/service/README.md.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service_updates.hpp"
#include "service_wire.hpp"

namespace quillane::testing {

class ServiceCore;

// PEM file of the test CA that signed the TLS service's certificate (SAN:
// IP 127.0.0.1 and DNS localhost).
const char* test_ca_pem_path();
// The TLS service's certificate chain and private key.
const char* test_server_cert_pem_path();
const char* test_server_key_pem_path();

struct ServiceOptions {
    bool tls = false;
    std::uint16_t port = 0;  // 0: any free port
};

// Every HTTP request as read (WebSocket upgrades included): method, target
// as sent, headers with lower-case names in arrival order, raw body.
using RecordedRequest = HttpRequest;

// Every text frame received on an accepted WebSocket connection, also while
// the service is silent.
struct RecordedWsMessage {
    std::string account_id;
    std::string device_id;
    std::string text;
};

// One clipboard item as the service keeps it.
struct StoredItem {
    std::string id;
    std::string account_id;
    std::string device_id;  // "service" for items published by the test
    std::string content_type;
    std::optional<std::string> text_content;
    std::optional<std::string> blob_key;
    std::optional<std::string> preview;
    std::string created_at;  // UTC, "2026-01-31T12:00:00.000Z"
};

struct StoredPrompt {
    std::string id;
    std::string title;
    std::string action_key;
    std::string system_prompt;
    std::string created_at;
};

struct DeviceCredentials {
    std::string device_id;
    std::string device_token;
};

class ReferenceService {
public:
    // Texts pushed over the WebSocket beyond this many bytes (UTF-8) are
    // refused with "sync.rejected", reason "text_too_large".
    static constexpr std::size_t max_text_bytes = 1024 * 1024;
    // Request bodies beyond this get 413 (image uploads included).
    static constexpr std::size_t max_body_bytes = 64 * 1024 * 1024;
    // One-time login codes: 8 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789".
    static constexpr auto login_code_lifetime = std::chrono::minutes(10);
    // E-mail of the fixed account that the browser sign-in page signs into.
    // It has no password: e-mail login to it is refused.
    static constexpr std::string_view dev_account_email = "dev@localhost";

    // Starts listening; throws std::runtime_error when it cannot.
    explicit ReferenceService(ServiceOptions options = {});
    ~ReferenceService();  // stop() and join the threads
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    // "http://127.0.0.1:N" or "https://127.0.0.1:N", no trailing slash.
    std::string base_url() const;
    // "ws://127.0.0.1:N/ws" or "wss://127.0.0.1:N/ws".
    std::string websocket_url() const;
    std::uint16_t port() const;
    bool tls() const;

    // Closes the listener and every open connection (HTTP and WebSocket,
    // without close frames) and returns once they are gone (at most ~5 s).
    // Accounts, tokens, items and fault switches stay. Idempotent.
    void stop();
    // Listens again on the same port (not while set_refuse_connections(true)
    // is in force); an error when the port cannot be bound.
    Status start();

    // ---- accounts, devices, tokens ----------------------------------------
    // An e-mail account; the id ("acc_…"). Fails for an e-mail already taken
    // (compared without ASCII case) or input the register route would refuse.
    Result<std::string> create_account(const std::string& email, const std::string& password);
    std::string dev_account_id() const;
    // Registers a device for the account and gives its device token.
    Result<DeviceCredentials> create_device(const std::string& account_id,
                                            const std::string& device_name = "Test device");
    Result<std::string> create_device_token(const std::string& account_id,
                                            const std::string& device_name = "Test device");
    // A fresh one-time login code for the account (exchangeable once).
    Result<std::string> create_login_code(const std::string& account_id);
    // Revoked tokens are refused everywhere, the refresh included. Expired
    // tokens are refused everywhere except by the refresh, which swaps them
    // for a new one. Both close the token's open WebSocket connections with
    // 4401. False for an unknown token.
    bool revoke_token(const std::string& device_token);
    bool expire_token(const std::string& device_token);
    // The account of a live device token, or nothing.
    std::optional<std::string> account_of_token(const std::string& device_token) const;

    // ---- items ------------------------------------------------------------
    // Stores an item as if a device of the account had pushed it and sends
    // "clipboard.new" to every connected device of the account. The item id.
    Result<std::string> publish_text(const std::string& account_id, const std::string& text);
    Result<std::string> publish_image(const std::string& account_id, const std::string& png);
    // History of the account, newest first.
    std::vector<StoredItem> history(const std::string& account_id) const;
    // The stored (re-encoded) PNG of an image item, or nothing.
    std::optional<std::string> image_of_item(const std::string& item_id) const;
    std::vector<StoredPrompt> prompts(const std::string& account_id) const;

    // ---- updates (routes in service_updates.hpp) ---------------------------
    // Publishes the update for its target and architecture, replacing the
    // one before; the manifest's URL is this service's package route.
    void publish_update(PublishedUpdate update);
    void clear_updates();

    // ---- WebSocket --------------------------------------------------------
    // Sends a raw text frame to every connected device of the account (all
    // connections when account_id is empty); how many got it queued.
    std::size_t send_ws_text(const std::string& account_id, const std::string& text);
    // Closes every accepted WebSocket connection with the code; how many.
    std::size_t close_ws_clients(std::uint16_t code, const std::string& reason = "");
    // Accepted connections whose token was valid at the handshake and that
    // have not ended.
    std::size_t ws_client_count() const;
    // True once ws_client_count() == n; false at the deadline.
    bool wait_for_ws_clients(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // ---- records ----------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    // Requests whose path (target without query) equals path.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::vector<RecordedWsMessage> ws_messages() const;
    void clear_records();  // both lists
    // True once at least n requests to path have been read; false at the deadline.
    bool wait_for_requests(std::string_view path, std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_ws_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Polls the predicate every few milliseconds until it holds or the
    // deadline passes; its last result.
    static bool wait_until(const std::function<bool()>& predicate,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // ---- fault switches (thread-safe; they take effect for the next
    //      connection, request or frame; clear_faults() resets all) ----------
    // Closes the listening socket, so connects fail with "connection
    // refused"; open connections stay. false listens again.
    void set_refuse_connections(bool refuse);
    // WebSocket frames are read and recorded but never answered, relayed or
    // stored (no "pong", no "clipboard.new", no "sync.rejected").
    void set_silent(bool silent);
    // Closes every open connection (HTTP and WebSocket) now, without close
    // frames; the listener stays. Returns once they are gone.
    void drop_all_connections();
    // Requests are read (and recorded) but not answered while this is on;
    // switching it off answers them. WebSocket upgrades too.
    void set_stall_http(bool stall);
    // The token refresh answers with this status. A 2xx status still swaps
    // the token (reply {"device_token":…} with that status); any other status
    // only answers {"detail":"forced status"} and changes nothing.
    void set_refresh_status(std::optional<unsigned> status);
    // Every device token issued from now on (refresh, code exchange, device
    // registration) is this text, whatever it holds; nothing: random ones again.
    void set_issued_token(std::optional<std::string> token);
    // Every request whose path equals path (any method, WebSocket upgrades
    // included) is answered with the status and body (Content-Type
    // application/json when the body starts with '{' or '[', else text/plain)
    // instead of being served; a reason (any bytes but CR and LF) replaces the
    // status line's standard reason phrase.
    void force_status(const std::string& path, unsigned status, std::string body = "", std::string reason = "");
    // Every request whose path equals path is answered with the generated
    // body (see GeneratedBody: a huge or endless reply, a deep JSON text)
    // instead of being served. clear_forced_status ends it too.
    void force_generated_body(const std::string& path, GeneratedBody body);
    void clear_forced_status(const std::string& path);
    // Every reply to path waits this long first.
    void set_route_delay(const std::string& path, std::chrono::milliseconds delay);
    void clear_faults();

private:
    std::unique_ptr<ServiceCore> core_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace quillane::testing
