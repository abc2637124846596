#pragma once
// Session control and the sync engine's events.
//
// One counter, AppState::session_generation, tells sessions and watchers
// whether they are still current: start_sync and unpair increment it, and a
// session or watcher carrying another number stops at its next check.

#include <cstdint>
#include <optional>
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

// Every move of the session generation ends here, after the lock is
// released: what a page made later would be shown of the sessions before
// `generation` is withdrawn, the card of a rejected device token always, the
// unseen events of the account's items too when the pairing ended
// (`pairing_ended`, unpair). The engine emits these events stamped with the
// generation they belong to (EventSink::emit_json_at), so one that was on its
// way from a worker while the generation moved is dropped where it is kept.
void generation_moved(const framework::App& app, std::uint64_t generation, bool pairing_ended);

// SyncStatus with the given connected flag (AppState::connected is not read),
// emitted as "sync://status". A failed emit is ignored.
void emit_status(const framework::App& app, state::SharedState& state, bool connected);

// An event that belongs to the session of `generation` (see generation_moved);
// a plain emit without one.
Status emit_for_session(const framework::App& app, std::string_view name, std::string payload_json,
                        std::optional<std::uint64_t> generation);

// Emits name with {"reason": reason}, for the session of `generation` when
// one is given; returns the emit's outcome.
Status emit_reason(const framework::App& app, std::string_view name, std::string reason,
                   std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace quillane::sync
