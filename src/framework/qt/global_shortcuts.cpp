/*
 * Picks the global-shortcut backend once. Outside a Wayland session it uses X11 key grabs. On
 * Wayland it uses the desktop portal when a probe finds it offering GlobalShortcuts, and otherwise
 * X11 grabs with an info line about their limit.
 */
#include "framework/qt/global_shortcuts.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "framework/qt/x11_global_shortcuts.hpp"

namespace quillane::framework::qt {
namespace {

// A portal that is only activatable starts within this.
constexpr std::chrono::milliseconds portal_probe_timeout{3000};

}  // namespace

bool wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset, and XDG_SESSION_TYPE must be exactly "wayland".
    return (display && *display) || (type && std::string_view(type) == "wayland");
}

std::shared_ptr<GlobalShortcuts> make_global_shortcuts(std::function<void(const Shortcut&)> on_press,
                                                       ShortcutDescription describe, const std::string& app_id) {
    if (!wayland_session()) return std::make_shared<X11GlobalShortcuts>(std::move(on_press));
    // The probe blocks for up to portal_probe_timeout (3 s), so an activatable portal has time to
    // start.
    if (PortalGlobalShortcuts::offered(app_id, portal_probe_timeout)) {
        log::lib().info("global shortcuts through the desktop portal");
        return std::make_shared<PortalGlobalShortcuts>(std::move(on_press), std::move(describe));
    }
    log::lib().info(
        "global shortcuts through X11 key grabs, which fire only while an X11 window has the focus: the desktop "
        "portal offers no GlobalShortcuts (a key bound in the desktop's settings to quillane --popup or "
        "quillane --history opens those windows)");
    return std::make_shared<X11GlobalShortcuts>(std::move(on_press));
}

}  // namespace quillane::framework::qt
