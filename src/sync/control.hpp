#pragma once
// Session control and the sync engine's events.
//
// One counter, AppState::session_generation, tells sessions and watchers
// whether they are still current: start_sync and unpair increment it, and a
// session or watcher carrying another number stops at its next check.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace quillane::sync {

namespace event {
inline constexpr std::string_view status = "sync://status";
inline constexpr std::string_view item = "sync://item";
inline constexpr std::string_view pushed = "sync://pushed";
inline constexpr std::string_view pending = "sync://pending";
inline constexpr std::string_view e2e_mismatch = "sync://e2e-mismatch";
inline constexpr std::string_view rejected = "sync://rejected";
inline constexpr std::string_view auth_error = "sync://auth-error";
inline constexpr std::string_view not_connected = "sync://not-connected";
}  // namespace event

struct SyncStatus {
    bool paired = false;
    bool connected = false;
    std::string server_url;
    bool has_passphrase = false;
    bool manual_sync = false;
    bool autostart = false;

    bool operator==(const SyncStatus&) const = default;
};

// Compact JSON, the six keys in declaration order.
void sync_status_to_json(const SyncStatus& status, std::string& out);

struct ReasonPayload {
    std::string reason;
};
void reason_payload_to_json(const ReasonPayload& payload, std::string& out);

// A new generation; with a device token, a new session task for it. Any
// thread; never blocks.
void start_sync(framework::AppHandle app, state::StateHandle state);

std::uint64_t current_generation(state::SharedState& state);

// SyncStatus with the given connected flag (AppState::connected is not read),
// emitted as "sync://status". A failed emit is ignored.
void emit_status(const framework::App& app, state::SharedState& state, bool connected);

// Emits name with {"reason": reason}; returns the emit's outcome.
Status emit_reason(const framework::App& app, std::string_view name, std::string reason);

}  // namespace quillane::sync
