#pragma once
// The WebSocket sync protocol: the URL, the opening handshake, the message
// envelope and what the program does with each message the service sends.
//
// Everything here but handle_incoming is pure. handle_incoming runs inside
// the session's task, one received text at a time; it takes the AppState lock
// only for short copies and the echo marker, never across the clipboard
// write, the decryption or an emit, and it never fails: a message it cannot
// use is ignored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "framework/app.hpp"
#include "sync/ws_client.hpp"

namespace quillane::sync {

// Shown in place of a received encrypted text that cannot be decrypted.
inline constexpr std::string_view E2E_PLACEHOLDER = "[encrypted — set the matching sync passphrase]";
static_assert(E2E_PLACEHOLDER.size() == 48);

// The close code with which the service rejects the device token.
inline constexpr std::uint16_t AUTH_REJECTED_CLOSE_CODE = 4401;

// Most leading bytes of a received text shown in the debug log.
inline constexpr std::size_t LOG_PREVIEW_BYTES = 120;

inline constexpr std::string_view invalid_auth_header_error = "invalid auth header value";

// The longest device token the program takes from the service. Tokens are a
// few dozen characters; this leaves room for signed ones and still fits the
// Windows credential store's 1280 units beside the other saved fields.
inline constexpr std::size_t max_device_token_bytes = 1024;

// A device token the program can store and send: 1 to max_device_token_bytes
// visible ASCII characters (0x21 to 0x7E). Anything else the service hands
// out (a control character, a line break, non-ASCII, megabytes) is refused
// before it is saved or used, as a token the service rejected would be.
bool is_usable_device_token(std::string_view token);

// Deepest nesting of arrays and objects a received text may have. Every
// message the service sends nests two deep (envelope, payload); a text that
// nests deeper than this is ignored before it is parsed, so that a hostile
// frame of 16 MiB of "[" costs one pass over its bytes rather than seconds
// and a gigabyte of tree.
inline constexpr std::size_t MAX_MESSAGE_NESTING = json::max_nesting;

// Every "https://" becomes "wss://", then every "http://" becomes "ws://",
// trailing "/" are removed and "/ws" appended. Never fails; a URL without a
// scheme comes out unchanged but for the suffix and then fails to build.
std::string websocket_url(std::string_view server_url);

// The connection's request for a WebSocket URL and device token. Fails for a
// URL that does not parse or has no host, and with invalid_auth_header_error
// for a token holding a control character (a byte below 32 other than tab,
// or 127) or too long to be a device token. Another scheme than ws/wss
// builds but fails to connect.
Result<ws::HandshakeRequest> build_handshake_request(std::string_view websocket_url, std::string_view device_token);

// The envelope of every message: one JSON object per text frame.
struct SyncMessage {
    std::string type;
    std::optional<json::Value> payload;  // absent in "ping"
};

// Compact JSON with the keys of every object in ascending byte order, so
// "payload" comes before "type".
std::string sync_message_to_json(const SyncMessage& message);

// {"type":"ping"}: the keep-alive the watcher queues.
std::string ping_message();

// The first max_bytes bytes of text, cut back to the last character boundary
// at or before that byte so no UTF-8 sequence is split.
std::string_view log_preview(std::string_view text, std::size_t max_bytes = LOG_PREVIEW_BYTES);

// Acts on one received text frame: "clipboard.new" (decrypts an encrypted
// text, sets the echo marker, writes the clipboard, records and announces the
// item; an image item starts its download task) and "sync.rejected"
// ("sync://rejected" with the reason). Anything else is ignored, also a text
// nesting deeper than MAX_MESSAGE_NESTING. `generation` is the receiving
// session's, for the events that stand for it (see generation_moved).
void handle_incoming(const framework::AppHandle& app, const state::StateHandle& state, std::string_view text,
                     std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace quillane::sync
