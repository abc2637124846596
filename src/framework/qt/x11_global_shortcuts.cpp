/*
 * Turns service shortcuts into passive key grabs on the root window of Qt's X connection and
 * reports their presses to one handler. grab() maps a shortcut to a keysym and an X modifier mask,
 * finds every keycode of the current keymap that produces the keysym, then grabs each keycode four
 * times, once per Lock/Num Lock combination. The grabs_ table and the KeyRepeatFilter are shared
 * under mutex_ by registration and by nativeEventFilter. Presses are matched against the table by
 * exact modifiers and keycode, and auto-repeats are swallowed. The handler is called only after
 * the lock is dropped.
 */
#include "framework/qt/x11_global_shortcuts.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <exception>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "base/log.hpp"
#include "framework/qt/shortcut_text.hpp"

namespace quillane::framework::qt {
namespace {

constexpr std::uint32_t keysym_space = 0x0020;
constexpr std::uint32_t first_letter_code = 19;  // KeyA in the service's numbering (KeyS 37, KeyV 40)
// Error code that X servers send as BadAccess; grab() compares against it to tell a key another
// client holds from any other refusal.
constexpr std::uint8_t bad_access = 10;

// Lock and Num Lock never count when a press is matched.
constexpr std::uint16_t ignored_modifiers = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
// Each grab and ungrab runs over all four entries, so one shortcut costs four server-side grabs
// per keycode.
constexpr std::uint16_t lock_variants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Control stays in a press's state although x_modifiers never sets it, so a press with Control
// held matches no grab.
constexpr std::uint16_t relevant_modifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Maps alt, shift and super to Mod1, Shift and Mod4. Any other bit in the shortcut's modifiers
// yields nullopt, which grab() reports as having no X11 equivalent.
std::optional<std::uint16_t> x_modifiers(std::uint32_t bits) {
    std::uint16_t mask = 0;
    if (bits & modifier::alt) mask |= XCB_MOD_MASK_1;
    if (bits & modifier::shift) mask |= XCB_MOD_MASK_SHIFT;
    if (bits & modifier::super) mask |= XCB_MOD_MASK_4;
    if (bits & ~(modifier::alt | modifier::shift | modifier::super)) return std::nullopt;
    return mask;
}

}  // namespace

// Only Space and the 26 letter codes translate. For example, key code 37 gives 'a' + 18 = 's', and
// 44 gives 'z'; code 45 and above give nothing.
std::optional<std::uint32_t> keysym_of_key_code(std::uint32_t key_code) {
    if (key_code == key_code::space) return keysym_space;
    if (key_code >= first_letter_code && key_code < first_letter_code + 26)
        return 'a' + (key_code - first_letter_code);  // lower-case letter keysyms are their ASCII codes
    return std::nullopt;
}

// A press counts as a repeat when the key is still held, or when its last release carries the same
// time stamp. For example, release at t=500 followed by a press at t=500 is a repeat, while a
// press at t=530 starts a new hold.
bool KeyRepeatFilter::first_press(std::uint8_t keycode, std::uint32_t time) {
    const bool repeat = held_[keycode] || (released_[keycode] && release_time_[keycode] == time);
    held_[keycode] = true;
    released_[keycode] = false;
    return !repeat;
}

void KeyRepeatFilter::release(std::uint8_t keycode, std::uint32_t time) {
    held_[keycode] = false;
    released_[keycode] = true;
    release_time_[keycode] = time;
}

// release_time_ is left as it is; with released_ cleared it is never read until the next release
// writes it.
void KeyRepeatFilter::forget(std::uint8_t keycode) {
    held_[keycode] = false;
    released_[keycode] = false;
}

// connection_ stays null on any non-X11 platform, and then no filter is installed and every
// registration fails. The root is taken from the first screen of the setup.
X11GlobalShortcuts::X11GlobalShortcuts(ShortcutHandler on_press) : on_press_(std::move(on_press)) {
    if (auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        connection_ = app->connection();
        if (connection_) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    if (connection_ && QCoreApplication::instance()) QCoreApplication::instance()->installNativeEventFilter(this);
}

// The filter is removed before the grabs are undone, so no later event reaches this object while
// it is being torn down.
X11GlobalShortcuts::~X11GlobalShortcuts() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    std::lock_guard lock(mutex_);
    for (const auto& grab : grabs_) ungrab(grab);
    if (connection_) xcb_flush(connection_);
}

void X11GlobalShortcuts::ungrab(const Grab& grab) {
    for (const auto keycode : grab.keycodes)
        for (const auto variant : lock_variants)
            xcb_ungrab_key(connection_, keycode, root_, static_cast<std::uint16_t>(grab.modifiers | variant));
}

Status X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    Status grabbed = grab(shortcut);
    if (!grabbed)
        log::hotkey().debug("global shortcut {} not registered: {}", shortcut_text(shortcut), grabbed.error());
    return grabbed;
}

// Checks that need no shared state come first. The table is locked only for the duplicate check
// and the server calls.
Status X11GlobalShortcuts::grab(const Shortcut& shortcut) {
    if (!connection_)
        return fail("global shortcuts need an X11 display; there is none (" + shortcut_text(shortcut) + ")");
    const auto keysym = keysym_of_key_code(shortcut.key);
    const auto mods = x_modifiers(shortcut.modifiers);
    if (!keysym || !mods) return fail(shortcut_text(shortcut) + " has no X11 equivalent");

    std::lock_guard lock(mutex_);
    for (const auto& grab : grabs_)
        if (grab.shortcut == shortcut) return fail(shortcut_text(shortcut) + " is already registered");

    Grab grab{shortcut, *mods, {}};
    // The keymap is read afresh on each registration and freed before any grab is sent.
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    if (!symbols) return fail("cannot read the keyboard map");
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, *keysym)) {
        // The keycode list ends at XCB_NO_SYMBOL and is malloc'ed, hence std::free.
        for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) grab.keycodes.push_back(*c);
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    if (grab.keycodes.empty()) return fail(shortcut_text(shortcut) + ": no key of this keyboard produces it");

    // All requests are queued before the first check, so the server receives them together rather
    // than one per round trip.
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto keycode : grab.keycodes)
        for (const auto variant : lock_variants)
            cookies.push_back(xcb_grab_key_checked(connection_, 1, root_,
                                                   static_cast<std::uint16_t>(grab.modifiers | variant), keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    // With several refusals, only the last error code is kept for the message.
    std::uint8_t error_code = 0;
    for (const auto cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            refused = true;
            error_code = error->error_code;
            std::free(error);
        }
    }
    // A refusal of any variant undoes all of them, and the shortcut is not stored, so a later
    // retry starts from nothing.
    if (refused) {
        // Ungrabbing a variant we never got is harmless (it is not ours).
        ungrab(grab);
        xcb_flush(connection_);
        if (error_code == bad_access) return fail(shortcut_text(shortcut) + " is already grabbed by another program");
        return fail(shortcut_text(shortcut) + ": the X server refused the grab (error " + std::to_string(error_code) +
                    ")");
    }
    grabs_.push_back(std::move(grab));
    return {};
}

Status X11GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    if (!connection_)
        return fail("global shortcuts need an X11 display; there is none (" + shortcut_text(shortcut) + ")");
    std::lock_guard lock(mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->shortcut == shortcut) {
            ungrab(*it);
            // Forgetting clears the held state, since with the grab gone the key's release may
            // never arrive here.
            for (const auto keycode : it->keycodes) repeats_.forget(keycode);
            xcb_flush(connection_);
            grabs_.erase(it);
            return {};
        }
    }
    return fail(shortcut_text(shortcut) + " is not registered");
}

bool X11GlobalShortcuts::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
    if (event_type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<xcb_generic_event_t*>(message);
    // The high bit marks events sent by another client; masking it lets those match too.
    const auto kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (press->root != root_) return false;
    // Locks and unused modifier bits are dropped, so Num Lock on and Caps Lock on both yield the
    // grab's own mask.
    const std::uint16_t state = press->state & relevant_modifiers & ~ignored_modifiers;

    std::optional<Shortcut> hit;
    {
        std::lock_guard lock(mutex_);
        // Releases are never consumed; they only end a hold so that the next press counts as a
        // first press.
        if (kind == XCB_KEY_RELEASE) {
            // Whatever the modifiers are by now: the release ends the hold.
            for (const auto& grab : grabs_)
                for (const auto keycode : grab.keycodes)
                    if (keycode == press->detail) repeats_.release(keycode, press->time);
            return false;
        }
        for (const auto& grab : grabs_) {
            // The match is exact: a shortcut grabbed for Alt does not fire on Alt+Shift.
            if (grab.modifiers != state) continue;
            for (const auto keycode : grab.keycodes)
                if (keycode == press->detail) hit = grab.shortcut;
            if (hit) break;
        }
        // A repeat returns true so that Qt does not deliver the event elsewhere, but the handler
        // is not called.
        if (hit && !repeats_.first_press(press->detail, press->time)) return true;  // auto-repeat: taken, no call
    }
    if (!hit) return false;
    // The lock is released: the handler may register or unregister.
    try {
        if (on_press_) on_press_(*hit);
    } catch (const std::exception& e) {
        log::lib().error("shortcut handler failed: {}", e.what());
    }
    return true;
}

}  // namespace quillane::framework::qt
