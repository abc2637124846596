#pragma once
// How a combination of the global-shortcut service is written for people
// (log lines: "Shift+Super+V") and for the desktop portal's preferred
// trigger (the XDG shortcut form: "SHIFT+LOGO+v").

#include <string>

#include "framework/services.hpp"

namespace quillane::framework::qt {

std::string shortcut_text(const Shortcut& shortcut);
// Empty when the key has no name in that form.
std::string portal_trigger(const Shortcut& shortcut);

}  // namespace quillane::framework::qt
