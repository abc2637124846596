#pragma once
// The program's three system-wide hotkeys. setup registers the first two for
// the whole run and the third while manual mode is on; set_manual_sync
// registers and unregisters the third; handle_shortcut tells them apart.

#include "framework/services.hpp"

namespace quillane::hotkeys {

using framework::Shortcut;

// Alt+Space: the AI popup window.
inline constexpr Shortcut POPUP_SHORTCUT =
    framework::make_shortcut(framework::modifier::alt, framework::key_code::space);
// Shift+Super+V: the clipboard-history window.
inline constexpr Shortcut HISTORY_SHORTCUT =
    framework::make_shortcut(framework::modifier::shift | framework::modifier::super, framework::key_code::key_v);
// Alt+S: sends the current clipboard (manual mode only).
inline constexpr Shortcut MANUAL_SYNC_SHORTCUT =
    framework::make_shortcut(framework::modifier::alt, framework::key_code::key_s);

static_assert(POPUP_SHORTCUT.id == 0x0001003E);
static_assert(HISTORY_SHORTCUT.modifiers == 0x2200 && HISTORY_SHORTCUT.id == 0x22000028);
static_assert(MANUAL_SYNC_SHORTCUT.id == 0x00010025);

}  // namespace quillane::hotkeys
