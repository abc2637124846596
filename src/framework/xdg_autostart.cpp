/*
 * Writes, removes and checks a desktop entry that starts the program at login. quote_exec_argument
 * escapes the program path, autostart_entry_text builds the entry around it, and
 * XdgAutostart::enable writes that text to a temporary file beside the target and renames it over
 * the entry, so readers see either the old entry or the complete new one. disable removes the file
 * and is_enabled reports whether a regular file is there; all three hold the object's mutex for
 * the whole call. autostart_plugin_command maps command names onto these calls and turns their
 * results into reply text.
 */
#include "framework/xdg_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillane::framework {

// For /opt/a$b the result is "/opt/a\$b" with the surrounding quotes; a single backslash in the
// path comes out as four.
Result<std::string> quote_exec_argument(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail("the program path holds a control character and cannot be started at login");
        switch (c) {
        case '"': out += "\\\""; break;
        case '`': out += "\\`"; break;
        case '$': out += "\\$"; break;
        // Quoting makes it "\\"; the desktop file's own escaping doubles both.
        case '\\': out += "\\\\\\\\"; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

Result<std::string> autostart_entry_text(std::string_view product_name, std::string_view program_path) {
    auto exec = quote_exec_argument(program_path);
    if (!exec) return exec;
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
    text += product_name;
    text += "\nComment=";
    text += product_name;
    text += " startup script\nExec=" + *exec + " " + std::string(autostart_argument);
    // A removed program's entry is skipped rather than started and failing.
    // TryExec is a plain string value: only the backslash needs escaping.
    text += "\nTryExec=";
    // The path goes in unquoted, with only each backslash doubled.
    for (const char c : program_path) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "\nStartupNotify=false\nTerminal=false\n";
    return text;
}

std::filesystem::path default_autostart_entry_path() {
    std::filesystem::path base;
    // XDG_CONFIG_HOME counts only when it starts with '/'; otherwise HOME/.config is used. When
    // neither qualifies, base stays empty and the returned path is relative.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') base = config;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".config";
    return base / "autostart" / autostart_entry_name;
}

XdgAutostart::XdgAutostart(std::string product_name, std::filesystem::path program_path,
                           std::filesystem::path entry_path)
    : product_name_(std::move(product_name)),
      program_path_(std::move(program_path)),
      entry_path_(std::move(entry_path)) {}

Status XdgAutostart::enable() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::path program = program_path_;
    if (program.empty()) {
        // The running executable is looked up on each enable, not at construction.
        program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail("cannot find the program file: " + ec.message());
    }
    auto text = autostart_entry_text(product_name_, program.string());
    if (!text) return fail(text.error());
    const auto folder = entry_path_.parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());

    // mkostemp replaces the six X's; the temporary sits in the target's folder so that rename
    // replaces the entry in one step.
    std::string temp = entry_path_.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot write " + entry_path_.string() + ": " + std::strerror(errno));
    // mkostemp creates the file with mode 0600, so it is widened to 0644.
    bool ok = ::fchmod(fd, 0644) == 0;
    // Loops over partial writes and retries on EINTR; a zero-byte write counts as a failure so the
    // loop cannot spin.
    for (std::size_t at = 0; ok && at < text->size();) {
        const ssize_t n = ::write(fd, text->data() + at, text->size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    // Saved before close so that a write failure's error code is not overwritten by close.
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), entry_path_.c_str()) != 0) {
        // When writing and closing both succeeded, the failure came from rename and errno is its
        // code.
        const int err = ok ? errno : saved;
        ::unlink(temp.c_str());
        return fail("cannot write " + entry_path_.string() + ": " + std::strerror(err));
    }
    return {};
}

Status XdgAutostart::disable() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // Removing an entry that is not there reports no error, so disable on a disabled program
    // succeeds.
    std::filesystem::remove(entry_path_, ec);
    if (ec) return fail("cannot remove " + entry_path_.string() + ": " + ec.message());
    return {};
}

Result<bool> XdgAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(entry_path_, ec);
    // A missing entry or folder means disabled; any other error is reported.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("cannot read " + entry_path_.string() + ": " + ec.message());
    return present;
}

Result<std::string> autostart_plugin_command(Autostart& autostart, std::string_view command) {
    if (command == "enable" || command == "disable") {
        // Both commands share one status path, and success replies null.
        auto status = command == "enable" ? autostart.enable() : autostart.disable();
        if (!status) return fail(status.error());
        return std::string("null");
    }
    if (command == "is_enabled") {
        auto on = autostart.is_enabled();
        if (!on) return fail(on.error());
        return std::string(*on ? "true" : "false");
    }
    return fail("autostart has no command " + std::string(command));
}

}  // namespace quillane::framework
