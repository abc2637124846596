/*
 * Declares ServiceCore, the in-memory state behind the reference service and the ServiceHandler
 * that the network sessions call into. For each HTTP request a session calls on_request first,
 * then waits while http_stalled is true, then calls handle_http. WebSocket connections arrive
 * through ws_opened, ws_text and ws_closed, with the connection passed as a WsPeer. The public
 * helpers let tests seed and inspect the same maps the routes use, and the set_, force_ and clear_
 * calls switch faults on per route path. Accounts, devices, tokens, items and blobs are linked by
 * string ids, and a WsSession ties each open connection to its token, account and device.
 */
#pragma once
// What the reference service knows and answers: accounts, devices, tokens,
// login codes, items, blobs, prompts, the routes, the WebSocket relay and the
// fault switches. No networking here (see service_wire.hpp).
//
// One mutex guards all state. It is never held across PNG work or password
// hashing, and WsPeer calls made under it only queue work.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reference_service.hpp"
#include "service_updates.hpp"
#include "service_wire.hpp"

namespace quillane::testing {

class ServiceCore final : public ServiceHandler {
public:
    ServiceCore();

    // ServiceHandler
    void on_request(const HttpRequest& request) override;
    // Read without the mutex. A session polls this every 20 ms between on_request and handle_http,
    // so setting it holds back requests that have not yet been answered.
    bool http_stalled() const override { return stall_http_.load(); }
    // websocket_upgrade tells whether the request carried WebSocket upgrade headers. If the reply
    // is accept_websocket but the flag is false, the session sends a plain 400 instead.
    HttpReply handle_http(const HttpRequest& request, bool websocket_upgrade) override;
    // The session keeps itself alive through its own coroutines. WsSession stores only a weak_ptr,
    // so the core never extends a connection's lifetime.
    void ws_opened(const std::shared_ptr<WsPeer>& peer, const HttpRequest& upgrade_request) override;
    void ws_text(const std::shared_ptr<WsPeer>& peer, std::string text) override;
    void ws_closed(const std::shared_ptr<WsPeer>& peer) override;

    // Test helpers behind ReferenceService's members of the same names.
    Result<std::string> create_account(const std::string& email, const std::string& password);
    // Returns a reference into the core, so it stays valid only as long as the core does.
    const std::string& dev_account_id() const { return dev_account_id_; }
    Result<DeviceCredentials> create_device(const std::string& account_id, const std::string& name,
                                            const std::string& os, const std::string& fingerprint);
    Result<std::string> create_login_code(const std::string& account_id);
    bool revoke_token(const std::string& token);
    bool expire_token(const std::string& token);
    std::optional<std::string> account_of_token(const std::string& token) const;
    Result<std::string> publish_text(const std::string& account_id, const std::string& text);
    Result<std::string> publish_image(const std::string& account_id, const std::string& png);
    std::vector<StoredItem> history(const std::string& account_id) const;
    std::optional<std::string> image_of_item(const std::string& item_id) const;
    std::vector<StoredPrompt> prompts(const std::string& account_id) const;
    std::size_t send_ws_text(const std::string& account_id, const std::string& text);
    std::size_t close_ws_clients(std::uint16_t code, const std::string& reason);
    std::size_t ws_client_count() const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedWsMessage> ws_messages() const;
    void clear_records();

    // silent_ and stall_http_ are atomics, so these two setters take no lock.
    void set_silent(bool silent) { silent_ = silent; }
    void set_stall_http(bool stall) { stall_http_ = stall; }
    void set_refresh_status(std::optional<unsigned> status);
    void set_issued_token(std::optional<std::string> token);
    void force_status(const std::string& path, unsigned status, std::string body, std::string reason);
    void clear_forced_status(const std::string& path);
    void force_generated_body(const std::string& path, GeneratedBody body);
    void set_route_delay(const std::string& path, std::chrono::milliseconds delay);
    void clear_faults();

    UpdateCatalog& updates() { return updates_; }

private:
    // A token keeps its map entry after expiry or revocation, and the state records which of the
    // two happened.
    enum class TokenState { live, expired, revoked };
    struct Account {
        std::string id;
        std::string email;
        std::string salt;  // empty: no password login
        std::string password_hash;
    };
    struct Device {
        std::string id;
        std::string account_id;
        std::string name;
        std::string os;
        std::string fingerprint;
    };
    struct Token {
        std::string device_id;
        TokenState state = TokenState::live;
    };
    struct LoginCode {
        std::string account_id;
        std::chrono::steady_clock::time_point expires;
    };
    struct Blob {
        std::string account_id;
        // The bytes are const and shared, so anyone holding the pointer can keep reading them
        // after the lock is released, with no copy and no chance of the bytes changing.
        std::shared_ptr<const std::string> png;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // One entry per open WebSocket connection. The token is kept so the connection can be found
    // and closed when that token is revoked or expired.
    struct WsSession {
        std::weak_ptr<WsPeer> peer;
        std::string token;
        std::string account_id;
        std::string device_id;
    };
    struct Forced {
        unsigned status;
        std::string body;
        std::string reason;
    };
    struct Identity {
        std::string account_id;
        std::string device_id;
    };

    // Route handlers; each takes the lock itself where needed.
    HttpReply route_test(const HttpRequest& request, const std::string& path);
    HttpReply route_register(const HttpRequest& request, bool create);
    HttpReply route_device_register(const HttpRequest& request);
    HttpReply route_google_login(const HttpRequest& request);
    HttpReply route_exchange(const HttpRequest& request);
    HttpReply route_refresh(const HttpRequest& request);
    HttpReply route_upload(const HttpRequest& request);
    HttpReply route_history(const HttpRequest& request);
    HttpReply route_blob(const HttpRequest& request, const std::string& item_id);
    HttpReply route_prompts(const HttpRequest& request);
    HttpReply route_delete_prompt(const HttpRequest& request, const std::string& prompt_id);
    HttpReply route_transform(const HttpRequest& request);

    // Needs the lock held.
    std::optional<Identity> live_identity_locked(const std::string& token) const;
    DeviceCredentials add_device_locked(const std::string& account_id, const std::string& name, const std::string& os,
                                        const std::string& fingerprint);
    std::string issue_token_locked(const std::string& device_id);
    // Stores the item, relays it to the account's devices other than
    // except_device; returns the new item's id.
    std::string store_and_relay_locked(StoredItem item, const std::string& except_device);
    void close_sessions_of_token_locked(const std::string& token);
    std::optional<std::string> check_new_account_locked(const std::string& email, const std::string& password) const;
    // Unlike the helpers above, this has no _locked suffix. Width, height and byte size come back
    // through the pointer arguments.
    Result<std::string> store_blob(const std::string& account_id, const std::string& png, std::uint32_t* width,
                                   std::uint32_t* height, std::size_t* size);

    UpdateCatalog updates_;  // its own lock
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;           // by id
    // Keyed by the lower-cased address, so addresses that differ only in letter case map to the
    // same account.
    std::map<std::string, std::string> email_index_;    // lower-cased e-mail -> account id
    std::map<std::string, std::string> access_tokens_;  // -> account id
    std::map<std::string, Device> devices_;             // by id
    std::map<std::string, Token> device_tokens_;
    std::map<std::string, LoginCode> login_codes_;
    std::map<std::string, StoredItem> items_;                 // by id
    std::map<std::string, std::deque<std::string>> history_;  // account -> item ids, newest first
    std::map<std::string, std::string> item_blobs_;           // item id -> blob key
    std::map<std::string, Blob> blobs_;
    std::map<std::string, std::vector<StoredPrompt>> prompts_;  // account -> prompts, oldest first
    // Keyed by the peer's address. ws_closed receives a shared_ptr whose get() gives the same key.
    std::map<const WsPeer*, WsSession> ws_sessions_;
    std::vector<RecordedRequest> requests_;
    std::vector<RecordedWsMessage> ws_messages_;
    std::string dev_account_id_;

    // silent_ and stall_http_ are atomic because sessions on the transport threads read them
    // without the mutex.
    std::atomic<bool> silent_{false};
    std::atomic<bool> stall_http_{false};
    std::optional<unsigned> refresh_status_;
    std::optional<std::string> issued_token_;
    std::map<std::string, Forced> forced_;
    std::map<std::string, GeneratedBody> generated_;
    std::map<std::string, std::chrono::milliseconds> delays_;
};

}  // namespace quillane::testing
