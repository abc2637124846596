/*
 * Sets up the application once, in a fixed order. It loads config and credentials into AppState,
 * settles start at login, and builds the tray. It then registers the hotkeys, shows the window
 * unless the program was started at login, and listens for deep links. Last, it starts syncing,
 * but only when a device token exists.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/main_window.hpp"
#include "app/second_start.hpp"
#include "app/server_choice.hpp"
#include "app/services.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "framework/deep_links.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"

namespace quillane::app {

Status setup(framework::Shell& shell, const Hotkeys& hotkeys) {
    auto state = required_state<state::SharedState>(shell);
    auto services = required_state<DesktopServices>(shell);

    // Without a config folder, the path is only the file name, relative to the working directory.
    const std::filesystem::path config_path =
        shell.config_dir().value_or(std::filesystem::path()) / storage::config_file_name;

    // Every AppState field is set under one lock; whether the device is paired is carried out of
    // the lock for the sync decision at the end.
    const bool paired = state->with_state([&](state::AppState& s) {
        s.config_path = config_path;
        s.server_url = choose_server_url(server_url_override(std::getenv(server_url_variable)), config_path);
        const storage::Credentials credentials = storage::load_credentials(config_path);
        s.device_token = credentials.device_token;
        // The key is reset first, so credentials without a passphrase leave no key behind.
        s.sync_key.reset();
        if (credentials.sync_passphrase) s.sync_key = sync::derive_key(*credentials.sync_passphrase);
        s.manual_sync = storage::is_set(storage::load_config(config_path).manual_sync);
        return s.device_token.has_value();
    });

    // Start at login is switched on once, at the first start; after that the
    // user's choice (set_autostart) stands.
    if (!storage::is_set(storage::load_config(config_path).autostart_initialized)) {
        (void)services->autostart->enable();
        (void)storage::update_config(config_path, [](storage::FileConfig& c) { c.autostart_initialized = true; });
    }
    // A failed query counts as switched off.
    const bool autostart = services->autostart->is_enabled().value_or(false);
    state->with_state([&](state::AppState& s) { s.autostart = autostart; });

    // A tray failure fails setup before any hotkey, deep-link listener or sync is set up.
    if (Status tray = build_tray(shell); !tray) return tray;

    // A combination another program holds stays unregistered, without a word.
    (void)services->shortcuts->register_shortcut(hotkeys.popup);
    (void)services->shortcuts->register_shortcut(hotkeys.history);
    // The manual-sync hotkey is registered only when the config's manual_sync flag is set.
    if (state->with_state([](state::AppState& s) { return s.manual_sync; }))
        (void)services->shortcuts->register_shortcut(hotkeys.manual_sync);

    const auto& args = shell.args();
    // The autostart argument anywhere on the command line keeps the window hidden.
    if (std::find(args.begin(), args.end(), framework::autostart_argument) == args.end()) show_main_window(shell);

    shell.listen(std::string(framework::deep_link_event),
                 [&shell](std::string_view payload) { handle_deep_link(shell, payload); });

    // Sync uses the App handle that run made just before setup.
    if (paired) sync::start_sync(services->app, state);
    return {};
}

}  // namespace quillane::app
