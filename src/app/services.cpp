/*
 * Builds the App handle that commands and tasks receive, and ends the process at once when a
 * required state type was never managed.
 */
#include "app/services.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillane::app {

framework::AppHandle make_app_handle(framework::Shell& shell, const DesktopServices& services) {
    // The service pointers are copied as they stand now, so a member set later is not seen by the
    // handle; it must be made after the plugins have built.
    return std::make_shared<framework::App>(framework::App{&shell.runtime(), shell.events(), services.clipboard,
                                                           services.shortcuts, services.autostart,
                                                           services.url_opener});
}

void missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed for type %s\n", type_name);
    std::abort();
}

}  // namespace quillane::app
