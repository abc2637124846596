/*
 * Tries XDG_CONFIG_HOME, then HOME, then the password-database entry of the real user id, taking
 * the first usable one; a relative or empty value is skipped rather than treated as an error.
 */
#include "platform/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace quillane::platform {

std::optional<std::filesystem::path> roaming_data_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return std::filesystem::path(pw->pw_dir) / ".config";
    }
    return std::nullopt;
}

}  // namespace quillane::platform
