#include "app/second_start.hpp"

#include "app/deep_link.hpp"
#include "app/hotkey_windows.hpp"
#include "app/main_window.hpp"
#include "app/services.hpp"
#include "base/log.hpp"

namespace quillane::app {

void handle_deep_link(framework::Shell& shell, std::string_view payload_json) {
    auto state = required_state<state::SharedState>(shell);
    auto events = shell.events();
    if (accept_deep_link(*state, *events, payload_json) != DeepLinkOutcome::no_code) show_main_window(shell);
}

void handle_second_instance(framework::Shell& shell, const std::vector<std::string>& args,
                            const std::string& /*working_directory*/) {
    log::lib().debug("second start with {} arguments", args.size());
    // A key bound in the desktop's own settings to one of these does what
    // its hotkey does, where the program cannot register hotkeys itself.
    if (args.size() == 2 && args[1] == popup_argument) return open_hotkey_window(shell, POPUP_WINDOW);
    if (args.size() == 2 && args[1] == history_argument) return open_hotkey_window(shell, HISTORY_WINDOW);
    if (const auto& deep_links = required_state<DesktopServices>(shell)->deep_links)
        (void)deep_links->handle_arguments(args);
    show_main_window(shell);
}

}  // namespace quillane::app
