// A helper program of the Qt services' desktop tests.
//
//   qt_services_probe single-instance ARGS...   first start: prints "first <socket path>", then one
//                                               JSON line {"argv","cwd"} per later start; a later
//                                               start forwards and exits 0
//   qt_services_probe grab                      grabs Shift+Super+V on its own X connection (every
//                                               lock variant), prints "grabbed", exits at stdin's end
//   qt_services_probe headless-shortcuts        without X11: prints the registration's error

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "base/json.hpp"
#include "core/hotkeys.hpp"
#include "framework/qt/single_instance.hpp"
#include "framework/qt/x11_global_shortcuts.hpp"

namespace {

int single_instance(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    // Dropping argv[1] removes the mode word, so what is forwarded is the program path then the
    // user's arguments: {probe, "single-instance", "x"} becomes {probe, "x"}.
    args.erase(args.begin() + 1);  // the mode
    using quillane::framework::qt::SingleInstance;
    SingleInstance::Role role{};
    auto instance = SingleInstance::start(
        "net.quillane.app", args, std::filesystem::current_path().string(),
        [](std::vector<std::string> a, std::string cwd) {
            quillane::json::Value line = {{"argv", a}, {"cwd", cwd}};
            // std::endl flushes, so a parent reading through a pipe sees each forwarded start as
            // one whole line at once.
            std::cout << quillane::json::dump(line) << std::endl;
        },
        &role);
    if (!instance) {
        std::cerr << instance.error() << "\n";
        // Exit code 3 marks a failed start, apart from the usage error's 2.
        return 3;
    }
    // A later start has already handed its argv and folder to the first instance, so it ends with
    // 0 and prints nothing.
    if (role == SingleInstance::Role::forwarded) return 0;
    std::cout << "first " << (*instance)->socket_path().toStdString() << std::endl;
    // The first instance stays in the event loop, printing a line per forwarded start, until it is
    // killed.
    return app.exec();
}

int grab() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 3;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 'v');
    // The returned keycode list ends at XCB_NO_SYMBOL; every keycode that gives 'v' is grabbed.
    for (xcb_keycode_t* k = codes; k && *k != XCB_NO_SYMBOL; ++k)
        for (int lock : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
            // Each combination is grabbed with each of the four lock masks so it holds whatever
            // locks are on; the checked request makes a conflicting grab an error, and the run
            // ends with 4.
            auto cookie =
                xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4 | lock),
                                     *k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (auto* error = xcb_request_check(c, cookie)) {
                std::free(error);
                return 4;
            }
        }
    std::free(codes);
    xcb_key_symbols_free(symbols);
    // Printed only after every grab succeeded; reading stdin to its end keeps this X connection,
    // and so the grabs, until the parent closes stdin.
    std::cout << "grabbed" << std::endl;
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    xcb_disconnect(c);
    return 0;
}

int headless_shortcuts(int argc, char** argv) {
    // The offscreen platform gives no X11 connection, so the registration's error text is what
    // gets printed; the exit code is 0 either way.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    quillane::framework::qt::X11GlobalShortcuts shortcuts([](const auto&) {});
    auto status = shortcuts.register_shortcut(quillane::hotkeys::POPUP_SHORTCUT);
    std::cout << (status ? std::string("registered") : status.error()) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing mode is the empty string, which falls through to the usage message and exit code
    // 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "single-instance") return single_instance(argc, argv);
    if (mode == "grab") return grab();
    if (mode == "headless-shortcuts") return headless_shortcuts(argc, argv);
    std::cerr << "usage: qt_services_probe single-instance|grab|headless-shortcuts\n";
    return 2;
}
