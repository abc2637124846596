/*
 * Holds the sync protocol's pure helpers and the handling of received frames. websocket_url and
 * build_handshake_request turn the server URL and device token into the connection's request.
 * handle_incoming parses a frame and dispatches on its "type": clipboard.new goes to
 * handle_clipboard_new, sync.rejected goes to handle_rejected, and anything else is dropped.
 * handle_clipboard_new decrypts encrypted texts with the key copied from the shared state. It sets
 * the echo marker before writing the clipboard, then records and emits the item, while image items
 * go to spawn_download.
 */
#include "sync/protocol.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/clip_item.hpp"
#include "core/clipboard.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"
#include "sync/download.hpp"
#include "sync/push.hpp"

namespace quillane::sync {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// Only bytes 0 to 31 other than tab, and 127, fail; bytes of 128 and up pass, so UTF-8 is
// accepted.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

// Only A to Z are changed, so "WSS" becomes "wss" for the default-port comparison below.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void handle_clipboard_new(const framework::AppHandle& app, const state::StateHandle& state, const json::Value& message,
                          std::optional<std::uint64_t> generation) {
    log::sync().info("sync: received clipboard.new");
    const auto payload = message.find("payload");
    if (payload == message.end()) return;
    auto read = state::clip_item_from_value(*payload);
    if (!read) return;
    state::ClipItem item = *std::move(read);

    if (item.content_type == "text" && item.text_content) {
        std::string text = *item.text_content;
        if (is_encrypted_text(text)) {
            const auto key = state->with_state([](state::AppState& s) { return s.sync_key; });
            std::optional<std::string> plain;
            // With no key set, plain stays empty and the item takes the same path as a wrong key
            // or a damaged text.
            if (key) plain = decrypt_text(*key, text);
            if (!plain) {
                (void)emit_for_session(*app, event::e2e_mismatch, "null", generation);
                // The clipboard is left untouched; history and the event get the placeholder
                // instead of the ciphertext.
                item.text_content = std::string(E2E_PLACEHOLDER);
                push_history(*state, item);
                (void)emit_item(*app, item);
                return;
            }
            text = *std::move(plain);
        }
        // A clipboard text ends at its first zero character: the part before
        // it is written, and the marker holds exactly that, or the watcher
        // would take the cut text for a new copy and push it back.
        std::string written = clipboard::text_as_read_back(text);
        if (text.find('\0') != std::string::npos)
            log::sync().info("sync: received text holds a zero character; the clipboard gets the {} bytes before it",
                             written.size());
        // The marker goes in before the clipboard changes, so the watcher
        // never sees the text without it.
        state->with_state([&](state::AppState& s) { s.last_remote_text = written; });
        (void)clipboard::set_clipboard_text(*app->clipboard, written);
        // History and the event keep the whole decrypted text, zero characters included, while the
        // clipboard and the marker hold only the part before the first zero.
        item.text_content = std::move(text);
        push_history(*state, item);
        (void)emit_item(*app, item);
        return;
    }

    if (item.content_type == "image" && item.blob_key) {
        struct Copies {
            std::string server_url;
            std::optional<std::string> device_token;
        };
        auto copies = state->with_state([](state::AppState& s) { return Copies{s.server_url, s.device_token}; });
        // Without a device token the image item is dropped, neither recorded nor announced;
        // otherwise the download task records and announces it.
        if (!copies.device_token) return;
        spawn_download(app, std::move(item), std::move(copies.server_url), std::move(*copies.device_token), state);
        return;
    }

    // Reached by any other content type, and by a text or image item lacking its text or blob key.
    push_history(*state, item);
    (void)emit_item(*app, item);
}

void handle_rejected(const framework::App& app, const json::Value& message) {
    // Stays "rejected" when the payload is not an object or has no string reason.
    std::string reason = "rejected";
    if (const auto payload = message.find("payload"); payload != message.end() && payload->is_object()) {
        if (const auto r = payload->find("reason"); r != payload->end() && r->is_string()) {
            reason = r->get<std::string>();
        }
    }
    log::sync().info("sync: push rejected by server ({})", text::escape_controls(reason));
    (void)emit_reason(app, event::rejected, std::move(reason));
}

}  // namespace

std::string websocket_url(std::string_view server_url) {
    std::string url(server_url);
    replace_all(url, "https://", "wss://");
    replace_all(url, "http://", "ws://");
    while (!url.empty() && url.back() == '/') url.pop_back();
    url.append("/ws");
    return url;
}

bool is_usable_device_token(std::string_view token) {
    if (token.empty() || token.size() > max_device_token_bytes) return false;
    // A byte of 0x80 or more fails here whether char is signed or not, so any non-ASCII token is
    // refused.
    return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

Result<ws::HandshakeRequest> build_handshake_request(std::string_view websocket_url, std::string_view device_token) {
    auto parsed = boost::urls::parse_uri(websocket_url);
    if (!parsed) return fail("invalid WebSocket URL: " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) return fail("invalid WebSocket URL: no host");

    std::string authorization = "Bearer ";
    authorization.append(device_token);
    if (!valid_header_value(authorization) || device_token.size() > max_device_token_bytes)
        return fail(std::string(invalid_auth_header_error));

    ws::HandshakeRequest request;
    request.scheme = lower_ascii(url.scheme());
    request.host = url.host_address();
    // An explicit port wins; otherwise wss gets 443 and ws gets 80, and any other scheme gets no
    // port set here.
    if (url.has_port() && !url.port().empty()) {
        request.port = url.port();
    } else if (request.scheme == "wss") {
        request.port = "443";
    } else if (request.scheme == "ws") {
        request.port = "80";
    }
    request.host_header = url.encoded_host_and_port();
    request.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) {
        request.target.push_back('?');
        request.target.append(url.encoded_query());
    }
    request.authorization = std::move(authorization);
    return request;
}

std::string sync_message_to_json(const SyncMessage& message) {
    json::Value envelope = json::Value::object();
    envelope["type"] = message.type;
    if (message.payload) envelope["payload"] = *message.payload;
    return json::dump(envelope);
}

std::string ping_message() { return sync_message_to_json({"ping", std::nullopt}); }

std::string_view log_preview(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Back over continuation bytes to the start of the character that the
    // limit falls into; that character is left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Example: "aé" (bytes 61 C3 A9) with max_bytes 2 lands on A9, a continuation byte, so cut
    // moves back to 1 and the result is "a".
    return text.substr(0, cut);
}

void handle_incoming(const framework::AppHandle& app, const state::StateHandle& state, std::string_view text,
                     std::optional<std::uint64_t> generation) {
    // Any JSON the service sends is taken as it stands (a repeated key keeps
    // its last value); the strict reader is for the program's own files.
    // Too deep a text is refused by the reader before it is parsed.
    const json::Value message = json::parse_message(text);
    // Arrays, strings and numbers at the top are ignored like unparsable text.
    if (message.is_discarded() || !message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const auto& name = type->get_ref<const std::string&>();
    // Types are matched exactly and case-sensitively.
    if (name == "clipboard.new") {
        handle_clipboard_new(app, state, message, generation);
    } else if (name == "sync.rejected") {
        handle_rejected(*app, message);
    }
}

}  // namespace quillane::sync
