#pragma once
// System-wide hotkeys on X11: each registered combination is a passive key
// grab on the root window (XGrabKey through xcb) on the connection Qt uses,
// and a native event filter picks the presses out of Qt's event stream.
//
// - A combination is grabbed four times, with and without Lock (Caps Lock)
//   and Mod2 (Num Lock), so the hotkey works whatever those locks are.
// - A grab another client already holds is refused by the server with
//   BadAccess; registration then fails with a text and ungrabs whatever of
//   the four variants it got.
// - Presses reach the handler on the main thread, inside Qt's event
//   processing; releases are ignored. The handler runs with the table's lock
//   released, so it may register or unregister.
// - One press of a combination is one call, however long the key is held:
//   the presses that the server's auto-repeat adds are swallowed.
// - Without an X11 connection (another Qt platform, no display) every
//   registration fails with a text saying so.
// - A failed registration also writes one debug line naming the combination
//   and why.
// Alt is Mod1 and Super (the Windows key) Mod4, as in X servers' usual
// modifier map.

#include <QAbstractNativeEventFilter>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/services.hpp"

struct xcb_connection_t;

namespace quillane::framework::qt {

using ShortcutHandler = std::function<void(const Shortcut& shortcut)>;

// The X11 keysym of a service key code (letters and Space), or nothing.
std::optional<std::uint32_t> keysym_of_key_code(std::uint32_t key_code);

// Tells the first press of a key from the presses its auto-repeat makes while
// it is held. With XKB's detectable auto-repeat on for the connection, a held
// key gives presses and a single release at the end; without it each repeat
// is a release and a press with the same time stamp. Both are recognised.
class KeyRepeatFilter {
public:
    // True when this press starts a new hold of the key.
    bool first_press(std::uint8_t keycode, std::uint32_t time);
    void release(std::uint8_t keycode, std::uint32_t time);
    // The key's grab is gone, so its release may never come.
    void forget(std::uint8_t keycode);

private:
    std::bitset<256> held_;
    std::bitset<256> released_;
    std::array<std::uint32_t, 256> release_time_{};
};

class X11GlobalShortcuts final : public GlobalShortcuts, public QAbstractNativeEventFilter {
public:
    // Main thread, after the QGuiApplication exists.
    explicit X11GlobalShortcuts(ShortcutHandler on_press);
    ~X11GlobalShortcuts() override;

    Status register_shortcut(const Shortcut& shortcut) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    struct Grab {
        Shortcut shortcut;
        std::uint16_t modifiers = 0;         // X modifier mask
        std::vector<std::uint8_t> keycodes;  // every keycode that produces the keysym
    };
    Status grab(const Shortcut& shortcut);
    void ungrab(const Grab& grab);

    ShortcutHandler on_press_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::mutex mutex_;
    std::vector<Grab> grabs_;
    KeyRepeatFilter repeats_;  // under mutex_
};

}  // namespace quillane::framework::qt
