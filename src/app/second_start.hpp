#pragma once
// The running instance's side of deep links and second starts. Main thread:
// the single-instance service calls handle_second_instance from the event
// loop, and the deep-link service's emission runs handle_deep_link inside it.

#include <string>
#include <string_view>
#include <vector>

#include "framework/shell.hpp"

namespace quillane::app {

// The listener of "deep-link://new-url" (setup registers it): a login code
// is kept and announced while the device is unpaired (see accept_deep_link),
// and the main window comes forward for any code.
void handle_deep_link(framework::Shell& shell, std::string_view payload_json);

// The one argument of a later start that opens the popup or the history
// window as its hotkey does.
inline constexpr std::string_view popup_argument = "--popup";
inline constexpr std::string_view history_argument = "--history";

// A later start with exactly popup_argument or history_argument opens that
// window (as its hotkey would) and nothing else. Any other command line
// (program path first) goes to the deep-link service, which runs
// handle_deep_link before this returns when it carries one "quillane" URL;
// then the main window is shown. The working folder is not used.
void handle_second_instance(framework::Shell& shell, const std::vector<std::string>& args,
                            const std::string& working_directory);

}  // namespace quillane::app
