#pragma once
// The three system-wide hotkeys and the two windows they open. The popup and
// history windows are not declared: the first press builds one, later presses
// show and focus it (a visible one keeps its place; nothing toggles), and one
// the system closed is built anew at the next press.
//
// Main thread only (the global-shortcut service delivers presses from the
// event loop). The manual push runs as a detached task on the async runtime,
// so a press never waits for the network.

#include <string>
#include <string_view>

#include "framework/services.hpp"
#include "framework/shell.hpp"

namespace quillane::app {

struct HotkeyWindow {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width;  // inner size, logical pixels
    int height;
    std::string_view error_text;  // "{}" stands for the framework's error
};

inline constexpr HotkeyWindow POPUP_WINDOW{"popup", "popup.html", "Quillane", 560, 340, "failed to open popup: {}"};
inline constexpr HotkeyWindow HISTORY_WINDOW{
    "history", "history.html", "Clipboard History", 380, 460, "failed to open history: {}"};

// The definitions a handler compares presses with; run hands copies to the
// global-shortcut service's handler and to setup.
struct Hotkeys {
    framework::Shortcut popup;
    framework::Shortcut history;
    framework::Shortcut manual_sync;
};

enum class ShortcutState { pressed, released };

// Presses of popup and history open their windows; a press of manual_sync
// spawns one manual push; releases and other shortcuts do nothing.
void handle_shortcut(framework::Shell& shell, const Hotkeys& hotkeys, const framework::Shortcut& shortcut,
                     ShortcutState state);

// What a hotkey does, in words for the desktop's shortcut settings (where a
// portal lists the program's shortcuts).
std::string hotkey_description(const Hotkeys& hotkeys, const framework::Shortcut& shortcut);

// Shows and focuses the window when it exists, else builds it (not
// resizable, undecorated, always on top, centred; visible and focused as
// built). A failure to build is one error line with target
// "vastrel_lib::hotkey".
void open_hotkey_window(framework::Shell& shell, const HotkeyWindow& window);

}  // namespace quillane::app
