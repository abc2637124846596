#include "core/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace quillane::storage {
namespace {

std::mutex& config_lock() {
    static std::mutex m;
    return m;
}

std::function<Status()>& before_rename_hook() {
    static std::function<Status()> hook;
    return hook;
}

Status create_parent(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(text::os_error_text(ec));
    return {};
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The file a save replaces: path itself, or, when path is a symbolic link,
// the file the chain of links ends at (a relative link is relative to the
// link's folder). Renaming over the link itself would turn it into a regular
// file and leave its target with the old content.
Result<std::filesystem::path> replaced_file(const std::filesystem::path& path) {
    constexpr int max_links = 40;  // Linux's own limit when it follows a path
    std::filesystem::path target = path;
    for (int followed = 0; followed <= max_links; ++followed) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
        auto next = std::filesystem::read_symlink(target, ec);
        if (ec) return fail(text::os_error_text(ec));
        target = next.is_absolute() ? std::move(next) : target.parent_path() / next;
    }
    return fail(text::os_error_text(ELOOP));
}

// Writes the whole content to a temporary sibling of the replaced file,
// flushes it and renames it over that file, so readers see either the old
// file or the new one.
Status replace_file(const std::filesystem::path& link_or_file, std::string_view content) {
    auto replaced = replaced_file(link_or_file);
    if (!replaced) return Error{replaced.error()};
    const std::filesystem::path& path = *replaced;
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail(text::os_error_text(errno));
    auto abandon = [&](Status status) {
        ::unlink(tmp.c_str());
        return status;
    };
    Status written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = fail(text::os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(text::os_error_text(errno));
    if (!written) return abandon(written);
    if (auto& hook = before_rename_hook()) {
        if (Status s = hook(); !s) return abandon(s);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(fail(text::os_error_text(errno)));
    return {};
}

// The file's bytes; nothing when it does not exist; an error when it exists
// but could not be read (permissions, an I/O error, a folder in its place).
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(text::os_error_text(errno));
    }
    std::string content;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(text::os_error_text(error));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(content));
}

// What a read-change-write starts from. A file that exists but does not
// decode is kept as "config.json.bad" before anything replaces it, so one
// damaged read never wipes the server URL, the fingerprint and the one-time
// markers without a trace; a file that cannot be read at all is not written
// over.
Result<FileConfig> config_before_write(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return Error{bytes.error()};
    if (!*bytes) return FileConfig{};
    const std::string& content = **bytes;
    if (text::is_valid_utf8(content)) {
        if (auto config = file_config_from_json(content)) return *config;
    }
    std::filesystem::path aside = path;
    aside += ".bad";
    if (Status moved = replace_file(aside, content); !moved) {
        return fail("keeping the unreadable " + path.string() + " failed: " + moved.error());
    }
    log::lib().warn("{} could not be decoded; its bytes were moved to {}", path.string(), aside.string());
    return FileConfig{};
}

Status write_unlocked(const std::filesystem::path& path, const FileConfig& config) {
    std::string out;
    file_config_to_json(config, out);
    return replace_file(path, out);
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file_bytes(path);
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    return **content;
}

void file_config_to_json(const FileConfig& config, std::string& out) {
    out.append("{\n  \"server_url\": ");
    json::append_optional(out, config.server_url);
    out.append(",\n  \"device_fingerprint\": ");
    json::append_optional(out, config.device_fingerprint);
    out.append(",\n  \"manual_sync\": ");
    json::append_optional(out, config.manual_sync);
    out.append(",\n  \"autostart_initialized\": ");
    json::append_optional(out, config.autostart_initialized);
    out.append(",\n  \"close_hint_shown\": ");
    json::append_optional(out, config.close_hint_shown);
    out.append("\n}");
}

Result<FileConfig> file_config_from_json(std::string_view text) {
    auto value = json::parse_record_text(text);
    if (!value) return Error{value.error()};
    auto view = json::RecordView::open(
        *value, {"server_url", "device_fingerprint", "manual_sync", "autostart_initialized", "close_hint_shown"});
    if (!view) return Error{view.error()};
    auto server_url = json::optional_string(view->field(0));
    auto fingerprint = json::optional_string(view->field(1));
    auto manual = json::optional_bool(view->field(2));
    auto autostart = json::optional_bool(view->field(3));
    auto close_hint = json::optional_bool(view->field(4));
    if (!server_url || !fingerprint || !manual || !autostart || !close_hint) return fail("wrong type");
    return FileConfig{*server_url, *fingerprint, *manual, *autostart, *close_hint};
}

FileConfig load_config(const std::filesystem::path& path) {
    auto content = read_utf8_file(path);
    if (!content) return {};
    return file_config_from_json(*content).value_or(FileConfig{});
}

Status save_config(const std::filesystem::path& path, const FileConfig& config) {
    std::lock_guard lock(config_lock());
    if (Status s = create_parent(path); !s) return s;
    if (auto before = config_before_write(path); !before) return Error{before.error()};
    return write_unlocked(path, config);
}

Status update_config(const std::filesystem::path& path, const std::function<void(FileConfig&)>& change) {
    std::lock_guard lock(config_lock());
    // The folder comes first: when it cannot be made, nothing is read or written.
    if (Status s = create_parent(path); !s) return s;
    auto config = config_before_write(path);
    if (!config) return Error{config.error()};
    change(*config);
    return write_unlocked(path, *config);
}

Status save_server_url(const std::filesystem::path& path, std::string_view url) {
    return update_config(path, [&](FileConfig& config) { config.server_url = std::string(url); });
}

namespace testing {
void set_before_rename_hook(std::function<Status()> hook) { before_rename_hook() = std::move(hook); }
}  // namespace testing

}  // namespace quillane::storage
