#pragma once
// The framework services that setup and the program's callbacks reach by
// type from the managed state. run registers one DesktopServices before the
// application is built; the service plugins fill their members while it is
// built (main thread, in the order run gives them); the App handle of the
// commands and tasks is made from them just before setup.

#include <memory>

#include "framework/app.hpp"
#include "framework/deep_links.hpp"
#include "framework/services.hpp"
#include "framework/shell.hpp"
#include "platform/clipboard_backend.hpp"
#include "platform/url_opener.hpp"

namespace quillane::app {

struct DesktopServices {
    std::shared_ptr<framework::DeepLinks> deep_links;
    std::shared_ptr<framework::GlobalShortcuts> shortcuts;
    std::shared_ptr<framework::Autostart> autostart;
    std::shared_ptr<platform::ClipboardBackend> clipboard;
    std::shared_ptr<platform::UrlOpener> url_opener;
    // What the commands and the sync tasks are given; set once, before setup.
    framework::AppHandle app;
};

// The App handle over the shell's runtime and events and the services.
framework::AppHandle make_app_handle(framework::Shell& shell, const DesktopServices& services);

[[noreturn]] void missing_state(const char* type_name);

// The managed state of type T; a missing one is a programming error that
// ends the program (run registers every one before the application is built).
template <class T>
std::shared_ptr<T> required_state(framework::Shell& shell) {
    auto value = shell.state<T>();
    if (!value) missing_state(typeid(T).name());
    return value;
}

}  // namespace quillane::app
