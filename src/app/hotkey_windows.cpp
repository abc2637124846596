/*
 * Routes hotkey presses to one of two windows or to a manual push, and opens those windows by
 * reusing any window already holding their label before building a new one from the HotkeyWindow's
 * fields.
 */
#include "app/hotkey_windows.hpp"

#include <fmt/format.h>

#include "app/services.hpp"
#include "base/log.hpp"
#include "core/app_state.hpp"
#include "sync/manual_push.hpp"

namespace quillane::app {

void handle_shortcut(framework::Shell& shell, const Hotkeys& hotkeys, const framework::Shortcut& shortcut,
                     ShortcutState state) {
    if (state != ShortcutState::pressed) return;
    // Definitions are tried in the order popup, history, manual_sync, so if two were equal only
    // the first would act.
    if (shortcut == hotkeys.popup) {
        open_hotkey_window(shell, POPUP_WINDOW);
    } else if (shortcut == hotkeys.history) {
        open_hotkey_window(shell, HISTORY_WINDOW);
    } else if (shortcut == hotkeys.manual_sync) {
        auto state_handle = required_state<state::SharedState>(shell);
        sync::spawn_manual_push(required_state<DesktopServices>(shell)->app, std::move(state_handle));
    }
}

std::string hotkey_description(const Hotkeys& hotkeys, const framework::Shortcut& shortcut) {
    if (shortcut == hotkeys.popup) return "Open the AI popup";
    if (shortcut == hotkeys.history) return "Open the clipboard history";
    if (shortcut == hotkeys.manual_sync) return "Send the clipboard now (manual sync)";
    // Any shortcut matching none of the three gets this generic text.
    return "Quillane shortcut";
}

void open_hotkey_window(framework::Shell& shell, const HotkeyWindow& window) {
    // Show and focus results are discarded: an existing window is never rebuilt, even if showing
    // fails.
    if (auto existing = shell.get_window(window.label)) {
        (void)existing->show();
        (void)existing->set_focus();
        return;
    }
    framework::WindowConfig config;
    config.label = std::string(window.label);
    config.url = std::string(window.page);
    config.title = std::string(window.title);
    config.width = window.width;
    config.height = window.height;
    config.resizable = false;
    config.decorations = false;
    config.always_on_top = true;
    config.centered = true;
    if (auto built = shell.create_window(config); !built)
        log::hotkey().error(fmt::runtime(window.error_text), built.error());
}

}  // namespace quillane::app
