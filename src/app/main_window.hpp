#pragma once
// The main window ("main", created hidden by the framework and never
// closed: a close request hides it), the tray icon with its menu, and the
// one-time notice that the program keeps running when its window is closed.
//
// Main thread only: the framework calls these from its event loop. AppState's
// lock is taken only to copy config_path; config.json and the notification
// are touched with it released. Failures of window operations and of the
// notice are ignored; only building the tray can fail (setup then fails).

#include <string_view>

#include "base/result.hpp"
#include "framework/shell.hpp"

namespace quillane::app {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view close_hint_title = "Quillane is still running";
inline constexpr std::string_view close_hint_body =
    "It keeps syncing in the background. Open it anytime from the system tray / menu bar.";

inline constexpr std::string_view show_item_id = "show";
inline constexpr std::string_view show_item_text = "Show Quillane";
inline constexpr std::string_view quit_item_id = "quit";
inline constexpr std::string_view quit_item_text = "Quit";

// Shows the window "main" and gives it the focus; nothing when it does not exist.
void show_main_window(framework::Shell& shell);

// The listener of every window's events: a close request of "main" hides it
// (and the first time shows the notice); everything else is the framework's.
void handle_window_event(framework::Shell& shell, framework::Window& window, framework::WindowEvent& event);

// A left click reported on release shows the main window.
void handle_tray_event(framework::Shell& shell, const framework::TrayEvent& event);
// "show" shows the main window; "quit" ends the program with exit code 0.
void handle_menu_event(framework::Shell& shell, std::string_view item_id);

// Installs the tray icon (TRAY_ICON as a template, the menu "Show Quillane",
// "Quit", opened by the tray's own right click) for the rest of the run.
Status build_tray(framework::Shell& shell);

}  // namespace quillane::app
