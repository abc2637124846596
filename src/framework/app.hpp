#pragma once
// The application handle: what the core may use of the desktop. The
// framework builds one App at start and hands a shared reference to every
// command, task and callback that needs it; tests build one from test doubles.
//
// Every member is set for the whole life of the handle and safe to use from
// any thread (each interface's own header says how it gets to the thread it
// needs). The handle holds no AppState: that is passed separately.
//
// The runtime is not owned here: its owner (the framework, or a test) keeps
// it alive, and destroying it destroys every task it still holds. Tasks hold
// the App, so an owning reference here would keep runtime and tasks alive
// through each other for ever.

#include <memory>

#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "platform/clipboard_backend.hpp"

namespace quillane::platform {
class UrlOpener;
}

namespace quillane::framework {

class GlobalShortcuts;
class Autostart;

struct App {
    Runtime* runtime = nullptr;         // the async runtime's worker pool (not owned)
    std::shared_ptr<EventSink> events;  // events to every page
    std::shared_ptr<platform::ClipboardBackend> clipboard;
    std::shared_ptr<GlobalShortcuts> shortcuts;       // system-wide hotkeys
    std::shared_ptr<Autostart> autostart;             // start at login
    std::shared_ptr<platform::UrlOpener> url_opener;  // the system browser
};

using AppHandle = std::shared_ptr<App>;

}  // namespace quillane::framework
