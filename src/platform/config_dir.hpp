#pragma once
// The per-user roaming settings folder: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config (the password database's home when HOME
// is unset). Absent only when no home folder can be found.

#include <filesystem>
#include <optional>

namespace quillane::platform {

std::optional<std::filesystem::path> roaming_data_dir();

}  // namespace quillane::platform
