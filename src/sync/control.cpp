/*
 * Builds the sync engine's JSON payloads by hand and moves the session generation. start_sync
 * increments the generation under the state lock, withdraws stale events only after the lock is
 * released, and spawns run_session with that generation when a device token exists. emit_status
 * takes a snapshot under the lock and emits it afterwards; emit_for_session and emit_reason stamp
 * an event with a generation when one is given, which lets generation_moved withdraw it later.
 */
#include "sync/control.hpp"

#include "base/json.hpp"
#include "sync/session.hpp"

namespace quillane::sync {

void sync_status_to_json(const SyncStatus& status, std::string& out) {
    // Keys go out in a fixed order with no whitespace; values are written through
    // json::append_bool and json::append_string.
    out.append("{\"paired\":");
    json::append_bool(out, status.paired);
    out.append(",\"connected\":");
    json::append_bool(out, status.connected);
    out.append(",\"server_url\":");
    json::append_string(out, status.server_url);
    out.append(",\"has_passphrase\":");
    json::append_bool(out, status.has_passphrase);
    out.append(",\"manual_sync\":");
    json::append_bool(out, status.manual_sync);
    out.append(",\"autostart\":");
    json::append_bool(out, status.autostart);
    out.push_back('}');
}

void reason_payload_to_json(const ReasonPayload& payload, std::string& out) {
    out.append("{\"reason\":");
    json::append_string(out, payload.reason);
    out.push_back('}');
}

void start_sync(framework::AppHandle app, state::StateHandle state) {
    struct Start {
        std::uint64_t generation;
        std::optional<std::string> token;
        std::string server_url;
    };
    // The increment and the token read share one locked call, so the session is given the token
    // and URL that belong to its generation; a later start_sync takes a higher number and this
    // session stops at its next check.
    const Start start = state->with_state([](state::AppState& s) {
        ++s.session_generation;
        // server_url is left empty here because nothing is spawned without a token.
        if (!s.device_token) return Start{s.session_generation, std::nullopt, {}};
        return Start{s.session_generation, s.device_token, s.server_url};
    });
    // A new session: an earlier rejection of the token no longer stands
    // for pages that load from now on (it comes again if this one is refused).
    generation_moved(*app, start.generation, false);
    // Without a token the increment alone stops the running session.
    if (!start.token) return;
    // The runtime reference is taken before app is moved into run_session's arguments.
    auto& runtime = *app->runtime;
    runtime.spawn("session_task",
                  run_session(std::move(app), start.server_url, *start.token, std::move(state), start.generation));
}

void generation_moved(const framework::App& app, std::uint64_t generation, bool pairing_ended) {
    app.events->withdraw_before(event::auth_error, generation);
    if (pairing_ended) app.events->withdraw_before(event::e2e_mismatch, generation);
}

std::uint64_t current_generation(state::SharedState& state) {
    return state.with_state([](state::AppState& s) { return s.session_generation; });
}

void emit_status(const framework::App& app, state::SharedState& state, bool connected) {
    // has_passphrase reflects whether sync_key is set; for example, a device token with no sync
    // key gives paired true and has_passphrase false.
    SyncStatus status = state.with_state([&](state::AppState& s) {
        return SyncStatus{s.device_token.has_value(), connected,     s.server_url,
                          s.sync_key.has_value(),     s.manual_sync, s.autostart};
    });
    std::string payload;
    sync_status_to_json(status, payload);
    (void)app.events->emit_json(event::status, std::move(payload));
}

Status emit_for_session(const framework::App& app, std::string_view name, std::string payload_json,
                        std::optional<std::uint64_t> generation) {
    // A stamped emit can be withdrawn by generation_moved; an event with no generation cannot.
    if (generation) return app.events->emit_json_at(name, std::move(payload_json), *generation);
    return app.events->emit_json(name, std::move(payload_json));
}

Status emit_reason(const framework::App& app, std::string_view name, std::string reason,
                   std::optional<std::uint64_t> generation) {
    std::string payload;
    reason_payload_to_json({std::move(reason)}, payload);
    return emit_for_session(app, name, std::move(payload), generation);
}

}  // namespace quillane::sync
