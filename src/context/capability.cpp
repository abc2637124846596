/*
 * Keeps a fixed, sorted table of granted "plugin:" command keys and three window labels, and
 * decides whether a call from a given window and page may run. decide_plugin_call needs three
 * checks to pass: the key is found by binary search over keys, the label by a linear search over
 * windows, and the page's locality is tested against capability.local_pages_only. The one keys
 * array backs both the Capability value and granted_keys. For a call that passed but has no
 * handler, unhandled_call_text uses plugin_area to choose between the two not-found texts.
 */
#include "context/capability.hpp"

#include <algorithm>
#include <array>

namespace quillane::context {
namespace {

// The framework's core default set (app, event, image, menu, path, resources,
// tray, webview and window areas), the window commands close, hide, show,
// set_focus and start_dragging, the webview command create_webview_window,
// and the default sets of the start-at-login, deep-link, notification,
// process and updater services. Nothing of the global-shortcut service: the
// hotkeys are the core's alone. "plugin:app|toolkit_version" is the query of
// the desktop framework's own version.
constexpr std::array<std::string_view, 124> keys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|create_webview_window",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};
// granted relies on binary_search, which only answers correctly on a sorted range, so a key out of
// order fails the build instead of quietly refusing a granted command. If the declared count of
// 124 is larger than the number of listed keys, the array is padded with empty views that sort
// before every real key, so this check also fails.
static_assert(std::is_sorted(keys.begin(), keys.end()), "binary search needs the keys in byte order");
// Together with the size of 124, this keeps the count in the header true: each key appears exactly
// once.
static_assert(std::adjacent_find(keys.begin(), keys.end()) == keys.end(), "a key appears twice");

// Compared exactly and case-sensitively; "Main" is not granted.
constexpr std::array<std::string_view, 3> windows = {"main", "popup", "history"};

// The fields are in order identifier, windows, local_pages_only, granted. The spans view the
// namespace-scope arrays, so the returned reference stays valid for the whole run.
constexpr Capability capability{"app-pages", windows, true, keys};

// string_view's operator< compares bytes, matching the order asserted above; "plugin:window|Hide"
// is refused because 'H' differs from 'h'.
bool granted(std::string_view command) { return std::binary_search(keys.begin(), keys.end(), command); }

bool granted_window(std::string_view label) {
    return std::find(windows.begin(), windows.end(), label) != windows.end();
}

}  // namespace

const Capability& app_pages_capability() { return capability; }

std::span<const std::string_view> granted_keys() { return keys; }

CallDecision decide_plugin_call(std::string_view label, bool local_page, std::string_view command) {
    // Because local_pages_only is true, a page that is not local is always refused. For example,
    // label "main", local_page false and "plugin:window|hide" give a refusal, even though both the
    // label and the key are granted.
    if (granted(command) && granted_window(label) && (local_page || !capability.local_pages_only)) {
        // An allowed decision carries an empty refusal string.
        return {true, {}};
    }
    // All three failures give the same text, and the command is echoed as the caller sent it, so
    // the text does not say which check failed.
    return {false, "Command " + std::string(command) + " not allowed by ACL"};
}

// The result views the caller's buffer and is only valid while that buffer lives.
std::string_view plugin_area(std::string_view command) {
    if (!command.starts_with(plugin_prefix)) return {};
    command.remove_prefix(plugin_prefix.size());
    // For "plugin:window|hide", what is left after the prefix is "window|hide", the bar is at 6,
    // and the result is "window". For "plugin:window" there is no bar, so the result is empty.
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return {};
    return command.substr(0, bar);
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string plugin_not_found(std::string_view area) { return "plugin " + std::string(area) + " not found"; }

// For "plugin:tray|set_title" with handled keys only in the window area, the result is "plugin
// tray not found". For "plugin:window|foo" with "plugin:window|hide" handled, it is "Command
// plugin:window|foo not found".
std::string unhandled_call_text(std::string_view command, std::span<const std::string_view> handled_keys) {
    auto area = plugin_area(command);
    // An area of "" also matches any handled key that itself has no area, so a name without prefix
    // or bar counts as handled only when such a key exists.
    bool area_handled = std::any_of(handled_keys.begin(), handled_keys.end(),
                                    [&](std::string_view key) { return plugin_area(key) == area; });
    return area_handled ? command_not_found(command) : plugin_not_found(area);
}

}  // namespace quillane::context
