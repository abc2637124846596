#pragma once
// Stand-in pages, capability and windows for driving the Qt shell in the
// desktop tests and the shell benchmark, and the waits they share.

#include <QString>
#include <QVariant>

#include <chrono>
#include <string>
#include <string_view>

#include "framework/shell.hpp"

class QWebEngineView;

namespace quillane::shell_fixture {

using namespace std::chrono_literals;

// The production policy of the program, as the page table gets it.
inline constexpr std::string_view production_csp =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";

// The inline script of the stand-in documents whose hash the policy lists.
inline constexpr std::string_view hashed_inline_script = "window.hashedRan = true;";
// Size of the largest file of the real page table (the shared script chunk).
inline constexpr std::size_t largest_asset_size = 165'099;

// "/index.html", "/popup.html" (documents with an inline script, a hashed
// inline script and the module "/assets/page.js"), "/assets/page.js",
// "/assets/large.js"; misses fall back like the page table.
framework::PageSource stand_in_pages();
// Grants the keys the pages use and "plugin:app|name" (which has no handler)
// to "main", "popup" and "history" on local pages.
framework::CallDecision stand_in_capability(std::string_view label, bool local, std::string_view command);
// "main" as the program declares it: 640 × 480, at least 540 × 420, hidden.
framework::WindowConfig main_window();
// A hotkey window as the program makes it: 560 × 340, no frame, on top, centred.
framework::WindowConfig popup_window(std::string label = "popup");
framework::AppConfig stand_in_config();
// The program's tray: a monochrome template icon of size × size pixels, the
// items "show" and "quit", no menu on a left click; no handlers.
framework::TrayConfig stand_in_tray(int size);

// Runs a script in the window's page and waits for its value (invalid on
// timeout). Pumps the event loop meanwhile.
QVariant evaluate(QWebEngineView* view, const QString& script, std::chrono::milliseconds timeout = 10s);
// Waits until the script's value is true.
bool wait_for_script(QWebEngineView* view, const QString& script, std::chrono::milliseconds timeout = 20s);
// Waits until the page has run its module and installed its bridge helpers.
bool wait_for_page(QWebEngineView* view, std::chrono::milliseconds timeout = 30s);

// Runs a program and returns its standard output (waits at most timeout).
std::string run_tool(const QString& program, const QStringList& args, std::chrono::milliseconds timeout = 10s);

// The X11 window of the tray icon (XEmbed), 0 when there is none.
unsigned long tray_window();
// The X11 parent window of a window (0 on failure) and the root window.
unsigned long x11_parent(unsigned long window);
unsigned long x11_root();

}  // namespace quillane::shell_fixture
