#pragma once
// Two desktop services of the framework that the commands and setup use:
// system-wide hotkeys and the program's start-at-login entry. The framework
// implements them (Qt with xcb grabs on Linux); tests use recording doubles.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace quillane::framework {

// The global-shortcut service numbers a hotkey as a modifier set and a
// physical key; its id is (modifier bits × 65536) + key code.
namespace modifier {
inline constexpr std::uint32_t alt = 0x0001;
inline constexpr std::uint32_t shift = 0x0200;
inline constexpr std::uint32_t super = 0x2000;  // the Windows (logo) key
}  // namespace modifier

// Physical keys, numbered as the service numbers them (not X11 keysyms and
// not Windows virtual-key codes: the implementation maps them).
namespace key_code {
inline constexpr std::uint32_t key_s = 37;
inline constexpr std::uint32_t key_v = 40;
inline constexpr std::uint32_t space = 62;
}  // namespace key_code

struct Shortcut {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    std::uint32_t id = 0;

    // A press matches a definition when all three are equal.
    bool operator==(const Shortcut&) const = default;
};

constexpr Shortcut make_shortcut(std::uint32_t modifiers, std::uint32_t key) {
    return Shortcut{modifiers, key, modifiers * 65536u + key};
}

// System-wide hotkeys. The service is built once with one handler for every
// shortcut (handle_shortcut); registering a shortcut only decides which
// combinations reach that handler.
//
// Contract:
// - Main thread only: the grabs belong to the event loop's thread, and the
//   handler is called there, for presses (releases are not acted on).
// - Each call returns within a bounded time (one round trip to the display
//   server, at most about a second) and never waits for the user.
// - Registering a combination that is already registered, by this program or
//   grabbed by another one, fails; unregistering one that is not registered
//   fails. A failed call changes nothing. Failures are texts for the log;
//   no caller shows them.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual Status register_shortcut(const Shortcut& shortcut) = 0;
    virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
};

// The one launch argument of a start at login: the service's entry starts
// the program with exactly this argument, and setup keeps the main window
// hidden when it sees it.
inline constexpr std::string_view autostart_argument = "--autostart";

// The program's start-at-login entry (an XDG autostart desktop file on Linux,
// the Run key on Windows), built by the framework with [autostart_argument]
// as the entry's launch arguments.
//
// Contract:
// - Any thread; the service serialises its own calls. Each call touches only
//   local files or the registry and returns within a bounded time: no
//   network, no prompt.
// - Enabling an enabled entry and disabling a missing one are not errors.
// - A failure is a text fit to show on a page (set_autostart replies with
//   it); after a failure the entry is as it was.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

}  // namespace quillane::framework
