#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session
// bus. Any thread (a QDBusConnection may be used from any thread); waits at
// most notify_timeout for the service's answer.

#include <chrono>
#include <string_view>

#include "base/result.hpp"

namespace quillane::framework::qt {

inline constexpr auto notify_timeout = std::chrono::seconds(5);

// icon_name: a name of the desktop's icon theme, or a file:// URI.
// The service's error name and message on failure.
Status show_notification(std::string_view app_name, std::string_view icon_name, std::string_view title,
                         std::string_view body);

}  // namespace quillane::framework::qt
