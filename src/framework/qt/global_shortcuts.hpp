#pragma once
// The one place that picks the hotkey service, once at start: on a Wayland
// session whose desktop portal offers GlobalShortcuts, the portal; otherwise
// X11 key grabs (through Xwayland on a Wayland session, where they fire only
// while an X11 window has the focus). One info line says which.

#include <functional>
#include <memory>
#include <string>

#include "framework/qt/portal_global_shortcuts.hpp"
#include "framework/services.hpp"

namespace quillane::framework::qt {

// WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
bool wayland_session();

// Main thread, after the QGuiApplication exists.
std::shared_ptr<GlobalShortcuts> make_global_shortcuts(std::function<void(const Shortcut&)> on_press,
                                                       ShortcutDescription describe, const std::string& app_id);

}  // namespace quillane::framework::qt
