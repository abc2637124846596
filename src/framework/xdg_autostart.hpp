#pragma once
// Start at login on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/net.quillane.app.desktop (~/.config when the
// variable is unset or not absolute), whose Exec line starts the installed
// program with the one argument "--autostart". The entry is the only state:
// present means enabled.
//
// Contract as framework::Autostart: any thread, calls serialised by the
// object's lock, local files only. The entry is written to a temporary file
// and renamed into place, so a failure leaves the old state.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/services.hpp"

namespace quillane::framework {

inline constexpr std::string_view autostart_entry_name = "net.quillane.app.desktop";

// The program path as one argument of an Exec key: in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash, then the string-value escape
// of a desktop file (each '\' doubled) and '%' doubled (field codes).
// Control characters cannot be written in an Exec line: an error.
Result<std::string> quote_exec_argument(std::string_view path);

// The whole entry text for the program path.
Result<std::string> autostart_entry_text(std::string_view product_name, std::string_view program_path);

// $XDG_CONFIG_HOME/autostart/<autostart_entry_name>.
std::filesystem::path default_autostart_entry_path();

class XdgAutostart final : public Autostart {
public:
    // Empty program path: the running executable (/proc/self/exe).
    explicit XdgAutostart(std::string product_name, std::filesystem::path program_path = {},
                          std::filesystem::path entry_path = default_autostart_entry_path());

    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;

    const std::filesystem::path& entry_path() const { return entry_path_; }

private:
    std::string product_name_;
    std::filesystem::path program_path_;
    std::filesystem::path entry_path_;
    std::mutex mutex_;
};

// "plugin:autostart|enable", "…|disable", "…|is_enabled" by the name after
// the "|": the reply's JSON text (null, or true/false) or the error text.
Result<std::string> autostart_plugin_command(Autostart& autostart, std::string_view command);

}  // namespace quillane::framework
