#pragma once
// The application context: everything the framework reads when the
// application is built (identity, the declared window, the policies, the
// service settings, the package information, the window icon, the page
// capability and the page table). All of it is constant; build_app_context
// only gathers it, once per start, and the result is never changed.

#include <string>
#include <string_view>
#include <vector>

#include "context/build_settings.hpp"
#include "context/capability.hpp"
#include "context/default_icon.hpp"
#include "context/package_info.hpp"
#include "context/page_table.hpp"

namespace quillane::context {

struct SemVer {
    int major = 0, minor = 0, patch = 0;
    friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

// product_name and app_version: see context/package_info.hpp.
inline constexpr std::string_view app_identifier = "net.quillane.app";
static_assert(app_identifier == desktop_app_id, "the desktop entry is named after the application identifier");

inline constexpr std::string_view production_csp =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
inline constexpr std::string_view development_csp =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
    "connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420";
inline constexpr std::string_view development_server_url = "http://localhost:1420/";

// A version without pre-release or build part, "MAJOR.MINOR.PATCH" in
// decimal without leading zeros; nothing for anything else.
constexpr bool parse_semver(std::string_view text, SemVer& out) {
    int parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        size_t begin = at;
        long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            if (value > 2147483647L) return false;
            ++at;
        }
        if (at == begin || (at - begin > 1 && text[begin] == '0')) return false;
        parts[part] = int(value);
    }
    if (at != text.size()) return false;
    out = SemVer{parts[0], parts[1], parts[2]};
    return true;
}

struct WindowConfig {
    std::string label;                      // "main"
    std::string url;                        // "index.html", served as "/index.html"
    std::string title;                      // "Quillane"
    int width = 640, height = 480;          // inner size, logical pixels
    int min_width = 540, min_height = 420;  // minimum inner size
    bool visible = false;                   // created hidden; setup shows it
    // The framework's defaults, written out so the framework need not guess.
    bool create_at_start = true;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true;
    bool maximized = false, fullscreen = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool drag_drop = true;
};

struct PackageInfo {
    std::string name;          // "Quillane"
    SemVer version;            // 0.7.6
    std::string authors;       // "Quillane"
    std::string description;   // "Quillane desktop client"
    std::string package_name;  // "quillane"
};

struct AppContext {
    std::string product_name;
    std::string version;  // the reply of "plugin:app|version"; the updater's current version
    SemVer semver;
    std::string identifier;             // names the per-user configuration folder
    std::vector<WindowConfig> windows;  // exactly "main"
    bool development_build;             // QUILLANE_DEV_PAGES: pages from dev_url, policy = development_csp
    std::string csp;                    // the policy of this build
    std::string dev_url;
    std::vector<std::string> bundle_icons;       // the packaging's icon files, in order
    std::vector<std::string> deep_link_schemes;  // "deep-link" → "desktop" → "schemes"
    std::vector<std::string> updater_endpoints;  // with {{target}}, {{arch}}, {{current_version}}
    std::string updater_pubkey;                  // base64 minisign public key, 152 characters
    std::string updater_install_mode;            // "windows" → "installMode": "passive"
    bool self_update;  // QUILLANE_SELF_UPDATE: off in a package that the package manager updates
    PackageInfo package;
    DefaultIcon icon;
    const Capability* capability;
    const PageTable* pages;
};

// Gathers the context around the given page table (kept by reference: it
// must outlive the context, as the built table does). Cannot fail: every
// value is a constant checked when the program is compiled.
AppContext build_app_context(const PageTable& pages);

}  // namespace quillane::context
