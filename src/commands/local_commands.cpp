#include "commands/local_commands.hpp"

#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/browser_url.hpp"
#include "core/clipboard.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/hotkeys.hpp"
#include "core/server_url.hpp"
#include "framework/services.hpp"
#include "platform/url_opener.hpp"
#include "sync/crypto.hpp"
#include "sync/manual_push.hpp"

namespace quillane::commands {

sync::SyncStatus get_status(state::SharedState& state) {
    return state.with_state([](state::AppState& s) {
        return sync::SyncStatus{s.device_token.has_value(), s.connected,   s.server_url,
                                s.sync_key.has_value(),     s.manual_sync, s.autostart};
    });
}

std::vector<state::ClipItem> recent_items(state::SharedState& state) {
    return state.with_state([](state::AppState& s) {
        return std::vector<state::ClipItem>(s.recent_history.begin(), s.recent_history.end());
    });
}

std::optional<std::string> take_pending_auth_code(state::SharedState& state, state::SteadyTime now) {
    return state.with_state([&](state::AppState& s) -> std::optional<std::string> {
        auto code = std::exchange(s.pending_auth_code, std::nullopt);
        if (!state::sign_in_open(s, now)) return std::nullopt;
        return code;
    });
}

Status unpair(const framework::App& app, state::SharedState& state) {
    struct Reset {
        std::filesystem::path config_path;
        std::uint64_t generation;
    };
    const auto reset = state.with_state([](state::AppState& s) {
        state::unpair_reset(s);
        return Reset{s.config_path, s.session_generation};
    });
    sync::generation_moved(app, reset.generation, true);
    const auto& config_path = reset.config_path;
    return storage::update_credentials(config_path, [](storage::Credentials& c) { c.device_token.reset(); });
}

Status set_server_url(const framework::AppHandle& app, const state::StateHandle& state, std::string_view url) {
    const std::string_view trimmed = text::trim_url(url);
    std::string chosen(trimmed);
    // The same rule as at start-up: the device token must not go to another
    // machine in clear.
    if (auto upgraded = server_url::https_upgrade(trimmed)) {
        log::lib().info("auto-upgraded server URL: {} → {}", trimmed, *upgraded);
        chosen = std::move(*upgraded);
    }
    const auto config_path = state->with_state([&](state::AppState& s) {
        s.server_url = chosen;
        // A sign-in open with the old server would hand its code to the new
        // one's exchange.
        state::end_sign_in(s);
        return s.config_path;
    });
    if (Status saved = storage::save_server_url(config_path, chosen); !saved) return saved;
    const bool paired = state->with_state([](state::AppState& s) { return s.device_token.has_value(); });
    if (paired) sync::start_sync(app, state);
    return {};
}

namespace {

// The turns of set_passphrase calls: handed out on the main thread as calls
// arrive; `applied` is the latest turn whose effects have been made. The
// mutex is held from the check through the credential write, so the key in
// AppState and the stored passphrase always come from the same call. Lock
// order: this, then AppState (released again), then the credentials cache.
struct PassphraseTurns {
    std::mutex mutex;
    PassphraseTurn issued = 0;
    PassphraseTurn applied = 0;
};

PassphraseTurns& passphrase_turns() {
    static PassphraseTurns turns;
    return turns;
}

}  // namespace

PassphraseTurn next_passphrase_turn() {
    auto& turns = passphrase_turns();
    std::lock_guard lock(turns.mutex);
    return ++turns.issued;
}

Status set_passphrase(state::SharedState& state, std::string_view passphrase, PassphraseTurn turn) {
    const std::string trimmed(text::trim(passphrase));
    if (trimmed.empty()) return fail(std::string(passphrase_empty_error));
    // 200000 PBKDF2 iterations (50 to 300 ms, by the core): on the worker that
    // runs the command, before any lock is taken.
    const sync::SyncKey key = sync::derive_key(trimmed);
    auto& turns = passphrase_turns();
    std::lock_guard order(turns.mutex);
    // A later call has taken effect while this one derived: as if this one had
    // come first and been replaced.
    if (turn < turns.applied) return {};
    turns.applied = turn;
    struct Before {
        std::optional<state::Key32> key;
        std::filesystem::path config_path;
    };
    const Before before = state.with_state([&](state::AppState& s) {
        Before b{s.sync_key, s.config_path};
        s.sync_key = key;
        return b;
    });
    // A passphrase the store did not take would be gone at the next start
    // while this run encrypts with it: it does not take effect at all, and
    // the one before it stays, in the cache as in AppState.
    Status stored = storage::update_credentials(
        before.config_path, [&](storage::Credentials& c) { c.sync_passphrase = trimmed; },
        storage::OnWriteFailure::restore);
    if (!stored) state.with_state([&](state::AppState& s) { s.sync_key = before.key; });
    return stored;
}

Status set_manual_sync(const framework::App& app, state::SharedState& state, bool enabled) {
    const auto config_path = state.with_state([&](state::AppState& s) {
        s.manual_sync = enabled;
        return s.config_path;
    });
    if (Status saved = storage::update_config(config_path, [&](storage::FileConfig& c) { c.manual_sync = enabled; });
        !saved) {
        return saved;
    }
    // Registering a registered shortcut or unregistering an unregistered one
    // fails and changes nothing, so the outcome needs no attention.
    if (enabled) {
        (void)app.shortcuts->register_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT);
    } else {
        (void)app.shortcuts->unregister_shortcut(hotkeys::MANUAL_SYNC_SHORTCUT);
    }
    return {};
}

Status set_autostart(const framework::App& app, state::SharedState& state, bool enabled) {
    if (Status changed = enabled ? app.autostart->enable() : app.autostart->disable(); !changed) return changed;
    state.with_state([&](state::AppState& s) { s.autostart = enabled; });
    return {};
}

void sync_now(const framework::AppHandle& app, const state::StateHandle& state) { sync::spawn_manual_push(app, state); }

std::optional<std::string> get_clipboard(const framework::App& app) {
    return clipboard::get_clipboard_text(*app.clipboard);
}

Status set_clipboard(const framework::App& app, std::string_view text) {
    return clipboard::set_clipboard_text(*app.clipboard, text);
}

Status open_url(const framework::App& app, state::SharedState& state, std::string_view url, state::SteadyTime now) {
    auto checked = browser_url(url);
    if (!checked) return Error{checked.error()};
    // The page compares the URL it asked for, so the event carries that text.
    auto on_failed = [events = app.events, asked = std::string(url)](const std::string&) {
        std::string payload;
        json::append_string(payload, asked);
        (void)events->emit_json(url_open_failed_event, std::move(payload));
    };
    if (Status opened = app.url_opener->open(*checked, std::move(on_failed)); !opened) return opened;
    // The deep link that ends the sign-in comes back through the event loop of
    // this (the main) thread, so it cannot arrive before the attempt is open.
    const bool signing_in = state.with_state([&](state::AppState& s) {
        if (url.size() != s.server_url.size() + browser_sign_in_path.size() || !url.starts_with(s.server_url) ||
            !url.ends_with(browser_sign_in_path)) {
            return false;
        }
        state::begin_sign_in(s, now);
        return true;
    });
    if (signing_in) log::lib().debug("browser sign-in started: login codes from deep links are taken for it");
    return {};
}

Result<std::string> decrypt_item(state::SharedState& state, std::string_view text) {
    if (!sync::is_encrypted_text(text)) return std::string(text);
    const auto key = state.with_state([](state::AppState& s) { return s.sync_key; });
    if (!key) return fail(std::string(no_passphrase_error));
    auto plain = sync::decrypt_text(*key, text);
    if (!plain) return fail(std::string(wrong_passphrase_error));
    return std::move(*plain);
}

}  // namespace quillane::commands
