#pragma once
// The thirteen commands that do only local work: the state and settings
// commands and the clipboard, URL and decryption commands. Twelve run to their
// end on the main thread inside the dispatcher; set_passphrase, whose key
// derivation would freeze the pages for a tenth of a second or more, runs as
// a task on the async runtime.
//
// Locks: each takes the AppState lock only to copy or set fields, never
// across a file, credential-store, clipboard or desktop-service call, and
// never while inside the credentials cache or the config lock.
//
// Failures are returned as the texts the pages get; what was changed in
// memory before a failed write stays changed (nothing is rolled back).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/app_state.hpp"
#include "core/clip_item.hpp"
#include "framework/app.hpp"
#include "sync/control.hpp"

namespace quillane::commands {

inline constexpr std::string_view passphrase_empty_error = "passphrase is empty";
inline constexpr std::string_view no_passphrase_error = "no_passphrase";
inline constexpr std::string_view wrong_passphrase_error = "wrong_passphrase";

// All six values from one locked moment.
sync::SyncStatus get_status(state::SharedState& state);

// The recent history, newest first.
std::vector<state::ClipItem> recent_items(state::SharedState& state);

// The login code of the last deep link, handed out once, and only while the
// browser sign-in it came for is open (state::sign_in_open); a code kept
// longer is dropped by the same call.
std::optional<std::string> take_pending_auth_code(state::SharedState& state,
                                                  state::SteadyTime now = state::SignInClock::now());

// Ends the pairing: a new session generation (the running session ends at
// its next check), no device token, not connected, no sender, an empty
// history; then the stored credentials lose the device token and keep the
// passphrase. Error: the credential store's write error.
Status unpair(const framework::App& app, state::SharedState& state);

// Trims the URL (Unicode white space, then every trailing "/"), applies the
// https upgrade of server_url.hpp, stores it in AppState and config.json and,
// when paired, restarts the sync engine on it. Error: the settings file's.
Status set_server_url(const framework::AppHandle& app, const state::StateHandle& state, std::string_view url);

// The place of one set_passphrase call among all calls, taken on the main
// thread as the call arrives (the dispatcher does), so that calls whose
// derivations end out of order still take effect in the order they came.
using PassphraseTurn = std::uint64_t;
PassphraseTurn next_passphrase_turn();

// Trims the passphrase, derives the key on the calling thread (the slow part,
// with no lock held; a runtime worker, never the main thread), then sets it in
// AppState and stores the passphrase with the credentials, in that order.
// When a call of a later turn has taken effect meanwhile, this one changes
// nothing and succeeds: its passphrase was replaced anyway. When the store
// does not take the passphrase, the earlier key and passphrase (or none) stay
// in AppState and the cache. Errors: passphrase_empty_error, the credential
// store's.
Status set_passphrase(state::SharedState& state, std::string_view passphrase, PassphraseTurn turn);

// Sets manual mode in AppState and config.json; once saved, registers or
// unregisters MANUAL_SYNC_SHORTCUT (failures of that are ignored). Error: the
// settings file's, in which case the shortcut is left alone.
Status set_manual_sync(const framework::App& app, state::SharedState& state, bool enabled);

// Enables or disables the start-at-login entry; on success AppState follows.
// Error: the service's.
Status set_autostart(const framework::App& app, state::SharedState& state, bool enabled);

// Starts one manual push and returns at once.
void sync_now(const framework::AppHandle& app, const state::StateHandle& state);

// The clipboard's text; nothing when it holds none or cannot be read.
std::optional<std::string> get_clipboard(const framework::App& app);

// Puts the text on the clipboard exactly as given. Error: the clipboard's.
Status set_clipboard(const framework::App& app, std::string_view text);

// The sign-in view opens server_url followed by this to sign in in the browser.
inline constexpr std::string_view browser_sign_in_path = "/api/v1/auth/google/login?desktop=1";

// To every page, with the URL given to open_url as a JSON string, when the
// opener reports after the hand-over that it could not open it (no browser).
inline constexpr std::string_view url_open_failed_event = "url://open-failed";

// Hands an http or https URL (checked and serialised by browser_url) to the
// URL opener. Errors: "invalid url", "unsupported url scheme", the opener's;
// a failure the opener reports later is announced with url_open_failed_event.
// Once the opener has taken the browser sign-in URL of the current server
// (server_url + browser_sign_in_path, exactly), a sign-in is open from `now`
// (state::begin_sign_in).
Status open_url(const framework::App& app, state::SharedState& state, std::string_view url,
                state::SteadyTime now = state::SignInClock::now());

// A text that begins with "bkv1." decrypted with the sync key; any other
// text unchanged. Errors: no_passphrase_error without a key,
// wrong_passphrase_error when it does not decrypt (also when malformed).
Result<std::string> decrypt_item(state::SharedState& state, std::string_view text);

}  // namespace quillane::commands
