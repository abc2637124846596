#pragma once
// The server URL of a run, as setup fixes it: SERVER_URL when it holds more
// than blanks (this run only, never saved); else config.json's server_url
// under the https rule (an upgraded URL is saved); else the built-in default.

#include <filesystem>
#include <optional>
#include <string>

namespace quillane::app {

inline constexpr const char* server_url_variable = "SERVER_URL";

// The override a SERVER_URL value gives: trimmed of white space; nothing when
// unset, not valid UTF-8 or blank.
std::optional<std::string> server_url_override(const char* value);

// Logs the choice at info level (target "vastrel_lib"). A failed save of an
// upgraded URL is ignored: the upgraded URL holds for this run, and the next
// start upgrades and saves again. Called with AppState's lock held (setup).
std::string choose_server_url(const std::optional<std::string>& override_url, const std::filesystem::path& config_path);

}  // namespace quillane::app
