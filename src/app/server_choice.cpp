/*
 * Chooses the run's server URL in a fixed order and cleans the environment value before it is
 * used.
 */
#include "app/server_choice.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "context/build_settings.hpp"
#include "core/config.hpp"
#include "core/server_url.hpp"

namespace quillane::app {

std::optional<std::string> server_url_override(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view raw(value);
    // A value that is not valid UTF-8 is dropped whole rather than repaired.
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = text::trim(raw);
    // For example, "  abc  " gives "abc", while a value of only blanks gives nothing.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string choose_server_url(const std::optional<std::string>& override_url,
                              const std::filesystem::path& config_path) {
    if (override_url) {
        log::lib().info("server URL overridden by SERVER_URL env: {}", *override_url);
        return *override_url;
    }
    if (auto configured = storage::load_config(config_path).server_url) {
        // https_upgrade gives a value only when the stored URL should change; otherwise the stored
        // URL is used as it stands.
        if (auto upgraded = server_url::https_upgrade(*configured)) {
            (void)storage::save_server_url(config_path, *upgraded);
            log::lib().info("auto-upgraded server URL: {} → {}", *configured, *upgraded);
            return *upgraded;
        }
        return *configured;
    }
    return std::string(context::default_server_url);
}

}  // namespace quillane::app
