#pragma once
// What tests and benchmarks may see of the Qt shell beyond framework::Shell:
// the web view of a window and the tray icons. Main thread.

#include <string_view>
#include <vector>

#include "framework/shell.hpp"

class QMenu;
class QSystemTrayIcon;
class QWebEngineView;

namespace quillane::framework::qt::testing {

// Null when the shell has no window with the label.
QWebEngineView* view(Shell& shell, std::string_view label);
// Whether the window has been given its page (QWebEngineView::page() would
// make one of the default profile).
bool has_page(Shell& shell, std::string_view label);

struct Tray {
    QSystemTrayIcon* icon;
    QMenu* menu;
};
std::vector<Tray> trays(Shell& shell);

}  // namespace quillane::framework::qt::testing
