/*
 * Turns a Shortcut (modifier bits plus a key code) into two strings: readable text such as
 * "Shift+Alt+A" and a portal trigger such as "SHIFT+ALT+a". Both walk the same modifier table in
 * order and name the key by its keysym.
 */
#include "framework/qt/shortcut_text.hpp"

#include "framework/qt/x11_global_shortcuts.hpp"

namespace quillane::framework::qt {
namespace {

struct ModifierName {
    std::uint32_t bit;
    const char* text;
    const char* trigger;
};
// In the order people write them.
constexpr ModifierName modifier_names[] = {
    {modifier::shift, "Shift", "SHIFT"}, {modifier::super, "Super", "LOGO"}, {modifier::alt, "Alt", "ALT"}};

// The key's X11 keysym name: "space" or a lower-case letter.
std::string key_name(std::uint32_t key) {
    // A key code with no keysym gives an empty name, which both callers check.
    const auto keysym = keysym_of_key_code(key);
    if (!keysym) return {};
    if (*keysym == ' ') return "space";
    return std::string(1, static_cast<char>(*keysym));
}

}  // namespace

std::string shortcut_text(const Shortcut& shortcut) {
    std::string text;
    for (const auto& m : modifier_names)
        if (shortcut.modifiers & m.bit) text += std::string(m.text) + "+";
    std::string key = key_name(shortcut.key);
    if (key.empty()) return text + "key " + std::to_string(shortcut.key);
    // Upper-cases only the first letter, so "space" with Shift+Super gives "Shift+Super+Space".
    key[0] = static_cast<char>(key[0] - 'a' + 'A');  // names start with a lower-case letter
    return text + key;
}

std::string portal_trigger(const Shortcut& shortcut) {
    std::string key = key_name(shortcut.key);
    // An unnamed key yields an empty trigger, modifiers included, unlike shortcut_text's "key N"
    // fallback.
    if (key.empty()) return {};
    std::string text;
    for (const auto& m : modifier_names)
        if (shortcut.modifiers & m.bit) text += std::string(m.trigger) + "+";
    return text + key;
}

}  // namespace quillane::framework::qt
