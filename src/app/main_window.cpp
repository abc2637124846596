/*
 * Keeps the main window alive for the whole run by turning its close request into a hide, and
 * brings it back from the tray icon's left click or its "show" menu item. The first hide also
 * shows a notice once and records that in config.json. The tray's callbacks capture the shell by
 * reference and route into the same handlers, so showing and quitting behave alike from the icon
 * and from its menu.
 */
#include "app/main_window.hpp"

#include "app/services.hpp"
#include "app/tray_icon.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"

namespace quillane::app {

void show_main_window(framework::Shell& shell) {
    auto window = shell.get_window(main_window_label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

void handle_window_event(framework::Shell& shell, framework::Window& window, framework::WindowEvent& event) {
    // Events of other windows and of other kinds return untouched and keep the framework's default
    // handling.
    if (event.kind != framework::WindowEventKind::CloseRequested || window.label() != main_window_label) return;
    (void)window.hide();
    // Without this the close would go ahead, and show_main_window could no longer find the window
    // by its label.
    event.prevent_close();
    const auto config_path =
        required_state<state::SharedState>(shell)->with_state([](state::AppState& s) { return s.config_path; });
    // The flag is read from the file on each close; if the update below fails, the flag stays
    // unset and the notice comes again at the next close.
    if (storage::is_set(storage::load_config(config_path).close_hint_shown)) return;
    (void)shell.notify(close_hint_title, close_hint_body);
    (void)storage::update_config(config_path, [](storage::FileConfig& c) { c.close_hint_shown = true; });
}

void handle_tray_event(framework::Shell& shell, const framework::TrayEvent& event) {
    // Presses, other buttons and other event kinds are ignored, so one left click shows the window
    // once.
    if (event.kind == framework::TrayEvent::Kind::Click && event.button == framework::MouseButton::Left &&
        event.state == framework::ButtonState::Up)
        show_main_window(shell);
}

void handle_menu_event(framework::Shell& shell, std::string_view item_id) {
    if (item_id == show_item_id) {
        show_main_window(shell);
    } else if (item_id == quit_item_id) {
        // Menu ids other than these two do nothing.
        shell.exit(0);
    }
}

Status build_tray(framework::Shell& shell) {
    framework::TrayConfig tray;
    // The icon's pixels are copied out of TRAY_ICON as RGBA, a square of tray_icon_size on each
    // side.
    tray.rgba.assign(TRAY_ICON.begin(), TRAY_ICON.end());
    tray.width = tray_icon_size;
    tray.height = tray_icon_size;
    tray.icon_as_template = true;
    tray.menu = {{std::string(show_item_id), std::string(show_item_text), true},
                 {std::string(quit_item_id), std::string(quit_item_text), true}};
    // The left click is kept out of the menu so that it reaches handle_tray_event and shows the
    // window instead.
    tray.menu_on_left_click = false;
    // The shell outlives its tray icons, which it drops at teardown.
    tray.on_tray_event = [&shell](const framework::TrayEvent& event) { handle_tray_event(shell, event); };
    tray.on_menu_event = [&shell](std::string_view id) { handle_menu_event(shell, id); };
    // A failed status goes back to setup, which returns it before registering hotkeys or starting
    // sync.
    return shell.add_tray(std::move(tray));
}

}  // namespace quillane::app
