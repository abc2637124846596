#pragma once
// run: the program from its entry point to the end of the event loop.
// Logging, the seven framework services in their order (single instance,
// deep links, global shortcuts, start at login, notifications, updater,
// process), AppState and the desktop services as managed state, the command
// dispatcher, setup, the window-event listener; then the application context
// is built on a thread with an 8 MiB stack, and the application is built and
// runs until it exits. The result is the process's exit code.
//
// Fatal ends (message on standard error, exit code 101): the context thread
// cannot be started ("unable to create thread with 8MiB stack: …"), the
// context cannot be built, or the application cannot be built or set up
// ("error while running Quillane: …"). A second start that hands over to the
// running instance ends with 0 while the application is built.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hotkey_windows.hpp"
#include "app/services.hpp"
#include "framework/shell.hpp"
#include "platform/credential_store.hpp"

namespace quillane::app {

// What only the concrete desktop can make (main.cpp builds it on Qt).
struct DesktopPlatform {
    using SecondStart = std::function<void(framework::Shell&, std::vector<std::string> args, std::string cwd)>;
    using Press = std::function<void(framework::Shell&, const framework::Shortcut&)>;
    using Describe = std::function<std::string(const framework::Shortcut&)>;

    // The single-instance service: on build, either becomes the first
    // instance (calling second_start for each later start) or hands the
    // arguments over and ends the start with exit code 0.
    std::function<std::unique_ptr<framework::Plugin>(std::string identifier, SecondStart second_start)> single_instance;
    // The global-shortcut service: on build, sets services->shortcuts; presses
    // go to on_press on the main thread; describe names a shortcut's action
    // where the desktop lists it.
    std::function<std::unique_ptr<framework::Plugin>(std::shared_ptr<DesktopServices> services, Press on_press,
                                                     Describe describe)>
        global_shortcuts;
    // Made once the event loop is ready (main thread).
    std::function<std::shared_ptr<platform::ClipboardBackend>()> clipboard;
    std::function<std::shared_ptr<platform::UrlOpener>()> url_opener;
    std::function<std::shared_ptr<platform::CredentialStore>()> credential_store;
};

int run(int argc, char** argv, const DesktopPlatform& platform);

}  // namespace quillane::app
