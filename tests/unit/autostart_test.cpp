// The XDG autostart entry: its text, the quoting of the program path, and
// enable/disable/is_enabled on real files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "framework/xdg_autostart.hpp"
#include "temp_dir.hpp"

namespace quillane::framework {
namespace {

using testing::read_file;
using testing::TempDir;

// The entry names the program twice: Exec wraps it in double quotes and adds --autostart, while
// TryExec gives it bare.
TEST(AutostartEntry, Text) {
    auto text = autostart_entry_text("Quillane", "/opt/Quillane App/quillane");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Quillane\n"
              "Comment=Quillane startup script\n"
              "Exec=\"/opt/Quillane App/quillane\" --autostart\n"
              "TryExec=/opt/Quillane App/quillane\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
}

// TryExec names the program as a plain string value, so a desktop skips the
// entry once the program is gone; its only escape is the backslash's.
TEST(AutostartEntry, TryExecNamesTheProgramUnquoted) {
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"/usr/bin/quillane", "\nTryExec=/usr/bin/quillane\n"},
        {"/a b/$q%", "\nTryExec=/a b/$q%\n"},
        {"/a\\b/q", "\nTryExec=/a\\\\b/q\n"},
    };
    for (const auto& c : cases) {
        auto text = autostart_entry_text("Quillane", c.path);
        ASSERT_TRUE(text.ok()) << c.path;
        EXPECT_NE(text->find(c.line), std::string::npos) << *text;
    }
}

TEST(AutostartEntry, QuotesThePathForTheExecKey) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Each of ", ` and $ gets one backslash in front, % becomes %%, a backslash in the path ends
    // up as four, and non-ASCII text passes through unchanged.
    const Case cases[] = {
        {"/usr/bin/quillane", R"("/usr/bin/quillane")"},
        {"/a b/q", R"("/a b/q")"},
        {"/a\"b/q", R"("/a\"b/q")"},
        {"/a`b/q", R"("/a\`b/q")"},
        {"/a$HOME/q", R"("/a\$HOME/q")"},
        // A backslash: "\\" inside the quotes, each of them doubled by the file's escaping.
        {"/a\\b/q", R"("/a\\\\b/q")"},
        {"/100%/q", R"("/100%%/q")"},
        {"/é/q", "\"/é/q\""},
    };
    for (const auto& c : cases) {
        auto quoted = quote_exec_argument(c.path);
        ASSERT_TRUE(quoted.ok()) << c.path;
        EXPECT_EQ(*quoted, c.exec) << c.path;
    }
    // A newline or a tab in the path makes quote_exec_argument return an error instead of a quoted
    // value.
    EXPECT_FALSE(quote_exec_argument("/a\nb").ok());
    EXPECT_FALSE(quote_exec_argument("/a\tb").ok());
}

TEST(AutostartEntry, DefaultPathFollowsXdgConfigHome) {
    // Saves whether the variable was set at all, so the end of the test can restore it or remove
    // it for later tests in the same process.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(default_autostart_entry_path(), "/x/config/autostart/net.quillane.app.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG base-directory rules say
    // With the relative value ignored, the path falls back to the home directory's
    // .config/autostart/file, so two parent_path steps reach ".config".
    EXPECT_EQ(default_autostart_entry_path().parent_path().parent_path().filename(), ".config");
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(XdgAutostart, EnableDisableIsEnabled) {
    TempDir dir;
    const auto entry = dir.path() / "config" / "autostart" / "net.quillane.app.desktop";
    XdgAutostart autostart("Quillane", "/opt/quillane/quillane", entry);
    // is_enabled gives a result that holds a bool; a missing entry reads as false, not as an
    // error.
    EXPECT_EQ(*autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable().ok());  // disabling a missing entry is no error

    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_EQ(*autostart.is_enabled(), true);
    EXPECT_NE(read_file(entry).find("Exec=\"/opt/quillane/quillane\" --autostart\n"), std::string::npos);
    // The written entry has mode 0644: the owner can read and write, everyone else can only read.
    EXPECT_EQ(std::filesystem::status(entry).permissions(), std::filesystem::perms(0644));
    ASSERT_TRUE(autostart.enable().ok());  // enabling twice is no error either
    // After the second enable the folder still holds exactly one file, so rewriting leaves no
    // second entry and no leftover file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    // The command wrapper answers in JSON text: "true" or "false" for is_enabled and "null" for
    // enable and disable; any other name, such as "toggle", is an error.
    EXPECT_EQ(*autostart_plugin_command(autostart, "is_enabled"), "true");
    EXPECT_EQ(*autostart_plugin_command(autostart, "disable"), "null");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(*autostart_plugin_command(autostart, "is_enabled"), "false");
    EXPECT_EQ(*autostart_plugin_command(autostart, "enable"), "null");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_FALSE(autostart_plugin_command(autostart, "toggle").ok());
}

TEST(XdgAutostart, TheRunningProgramByDefault) {
    TempDir dir;
    // An empty program path makes the entry name the running executable, which the test reads from
    // the /proc/self/exe link.
    XdgAutostart autostart("Quillane", {}, dir.path() / "e.desktop");
    ASSERT_TRUE(autostart.enable().ok());
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_file(dir.path() / "e.desktop").find("Exec=\"" + self + "\" --autostart"), std::string::npos);
}

TEST(XdgAutostart, AFailureIsATextAndChangesNothing) {
    TempDir dir;
    // The autostart "folder" is a file: the entry cannot be written.
    testing::write_file(dir.path() / "autostart", "x");
    XdgAutostart autostart("Quillane", "/q", dir.path() / "autostart" / "e.desktop");
    auto status = autostart.enable();
    ASSERT_FALSE(status.ok());
    // The error text names the path that failed, which lies under the temporary folder.
    EXPECT_NE(status.error().find(dir.path().string()), std::string::npos) << status.error();
    EXPECT_FALSE(autostart_plugin_command(autostart, "enable").ok());
    // The blocking file keeps its content, so a failed enable writes nothing.
    EXPECT_EQ(testing::read_file(dir.path() / "autostart"), "x");
}

}  // namespace
}  // namespace quillane::framework
