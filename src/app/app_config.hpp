#pragma once
// The application context in the form the framework's builder takes: the
// declared window, the page table served under the build's policy, the
// capability's decisions, the window icon.

#include "context/app_context.hpp"
#include "framework/shell.hpp"

namespace quillane::app {

// The context (and its page table) must outlive the result.
framework::AppConfig framework_config(const context::AppContext& context);

}  // namespace quillane::app
