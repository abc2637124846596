#pragma once
// The one capability of the program's pages: which framework and service
// commands ("plugin:" + area + "|" + command) a page may call.
//
// The table is fixed at build time; every function here is pure, touches no
// shared state and may be called from any thread. The program's own commands
// (names without the "plugin:" prefix) are not decided here: the bridge hands
// them to the command dispatcher.

#include <span>
#include <string>
#include <string_view>

namespace quillane::context {

inline constexpr std::string_view plugin_prefix = "plugin:";

// The capability as written: an identifier, the exact window labels it
// grants, and whether only local pages (our own page origin) get it.
struct Capability {
    std::string_view identifier;                // "app-pages"
    std::span<const std::string_view> windows;  // "main", "popup", "history"
    bool local_pages_only;                      // true
    std::span<const std::string_view> granted;  // the resolved command keys, sorted
};
const Capability& app_pages_capability();

// The 124 command keys the capability grants, in byte order (binary search).
std::span<const std::string_view> granted_keys();

struct CallDecision {
    bool allowed;
    std::string refusal;  // empty when allowed; else "Command <name> not allowed by ACL"
};

// Decides a "plugin:" call from the window `label` whose page is local
// (served from our own page origin) or not. Allowed only for a granted key,
// one of the three labels (exact, case-sensitive) and a local page; anything
// else, whatever the name looks like, gets the refusal text.
CallDecision decide_plugin_call(std::string_view label, bool local_page, std::string_view command);

// The area of a "plugin:" name ("window" of "plugin:window|hide"); empty when
// the name has no "plugin:" prefix or no "|".
std::string_view plugin_area(std::string_view command);

// Rejection texts for an allowed call that nothing handles: the framework
// answers "Command <name> not found" when it handles other commands of the
// area, "plugin <area> not found" when it has no handler in that area at all.
std::string command_not_found(std::string_view command);
std::string plugin_not_found(std::string_view area);
// Picks one of the two for `command`, given the keys the framework handles.
std::string unhandled_call_text(std::string_view command, std::span<const std::string_view> handled_keys);

}  // namespace quillane::context
