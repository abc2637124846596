#pragma once
// config.json: the few persistent settings and one-time markers.
//
// The file is the pretty-printed FileConfig, always all five keys. Reads never
// fail (a missing or damaged file reads as all fields absent). Writes go to a
// temporary file in the same folder that is flushed and renamed over the old
// one, so a crash never leaves half a file; read-change-write sequences run
// under one process-wide lock (update_config) so two writers cannot lose each
// other's change.
//
// Every write first looks at the file it replaces: one that exists but does
// not decode is copied to "config.json.bad" (warning logged) and then
// replaced; one that cannot be read at all (an I/O error, no permission) is
// left alone and the write fails with that error.
//
// Lock order: AppState's lock may be held while calling these (only setup
// does); the config lock is never held while taking AppState's.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::storage {

inline constexpr std::string_view app_identifier = "net.quillane.app";
inline constexpr std::string_view config_file_name = "config.json";

struct FileConfig {
    std::optional<std::string> server_url;
    std::optional<std::string> device_fingerprint;
    std::optional<bool> manual_sync;
    std::optional<bool> autostart_initialized;
    std::optional<bool> close_hint_shown;

    bool operator==(const FileConfig&) const = default;
};

// A boolean marker counts as set only when present and true.
inline bool is_set(const std::optional<bool>& marker) { return marker.value_or(false); }

FileConfig load_config(const std::filesystem::path& path);
Status save_config(const std::filesystem::path& path, const FileConfig& config);
Status save_server_url(const std::filesystem::path& path, std::string_view url);

// load_config, change, save_config as one step under the config lock.
Status update_config(const std::filesystem::path& path, const std::function<void(FileConfig&)>& change);

Result<FileConfig> file_config_from_json(std::string_view text);
void file_config_to_json(const FileConfig& config, std::string& out);

// Reads a whole file; absent when it is missing, unreadable or not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

namespace testing {
// Runs between writing the temporary file and renaming it; a failure it
// returns aborts the save there, as a crash at that moment would.
void set_before_rename_hook(std::function<Status()> hook);
}  // namespace testing

}  // namespace quillane::storage
