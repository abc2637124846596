/*
 * Tests the configuration file layer, where save_config, save_server_url and update_config write
 * config.json and load_config and file_config_from_json read it back. The file-based cases use a
 * path two folders deep inside a fresh temporary folder, so the writers must create the missing
 * folder themselves. The tests fix the exact bytes written and the strict reader rules for
 * duplicate keys, trailing text, wrong types and the five-element array form. They also cover how
 * writers treat symbolic links, undecodable or unreadable files and interrupted saves, and that
 * concurrent writers lose no field.
 */
#include "core/config.hpp"

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quillane::storage {
namespace {

using namespace std::string_literals;

using quillane::testing::read_file;
using quillane::testing::write_file;

class ConfigFile : public ::testing::Test {
protected:
    quillane::testing::TempDir dir;
    // The folder net.quillane.app does not exist at the start; each test either creates it or
    // relies on a writer doing so.
    std::filesystem::path path = dir.path() / "net.quillane.app" / "config.json";
};

// Only autostart_initialized is set, so the other four fields are written as null; the golden text
// fixes two-space indentation, field order and the absence of a final newline.
TEST_F(ConfigFile, GoldenBytesAfterAFirstRun) {
    FileConfig config;
    config.autostart_initialized = true;
    ASSERT_TRUE(save_config(path, config));
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"server_url\": null,\n"
              "  \"device_fingerprint\": null,\n"
              "  \"manual_sync\": null,\n"
              "  \"autostart_initialized\": true,\n"
              "  \"close_hint_shown\": null\n"
              "}");
}

TEST_F(ConfigFile, EveryFieldWrittenAndReadBack) {
    // The URL contains a quote, so the search below checks that it is written escaped.
    FileConfig config{"https://s.example/a\"b", "fp-\xC3\xA9", false, true, false};
    ASSERT_TRUE(save_config(path, config));
    EXPECT_EQ(load_config(path), config);
    EXPECT_NE(read_file(path).find(R"("server_url": "https://s.example/a\"b",)"), std::string::npos);
}

TEST_F(ConfigFile, NoFileThenSaveServerUrlCreatesFolderAndFile) {
    // A missing file loads as the default config instead of failing.
    EXPECT_EQ(load_config(path), FileConfig{});
    ASSERT_TRUE(save_server_url(path, "https://q.example"));
    FileConfig expected;
    expected.server_url = "https://q.example";
    EXPECT_EQ(load_config(path), expected);
    // The file ends without a trailing newline.
    EXPECT_NE(read_file(path).back(), '\n');
}

// Only the known keys survive a rewrite: theme is dropped, while manual_sync, which
// save_server_url does not set, is kept.
TEST_F(ConfigFile, WriterKeepsOtherFieldsAndDropsUnknownKeys) {
    write_file(path, R"({"manual_sync":true,"theme":"dark"})");
    FileConfig expected;
    expected.manual_sync = true;
    EXPECT_EQ(load_config(path), expected);
    ASSERT_TRUE(save_server_url(path, "https://x"));
    EXPECT_EQ(read_file(path).find("theme"), std::string::npos);
    EXPECT_EQ(load_config(path).manual_sync, true);
}

// Each case gives the text, whether decoding succeeds, and the expected manual_sync when it does.
// A repeated known key, trailing text, a bare string, the leading bytes of the fifth case, and a
// string or number where a bool or string belongs all fail. An explicit null counts as absent. The
// array form needs exactly five entries, with manual_sync third. Keys match case-sensitively, so
// Manual_Sync is an unknown key and is skipped.
TEST(ConfigReader, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::optional<bool> manual;
    };
    const Case cases[] = {
        {R"({"manual_sync":true})", true, true},
        {" \r\n\t{\"manual_sync\":false} \n", true, false},
        {R"({"manual_sync":true,"manual_sync":true})", false, {}},
        {R"({"manual_sync":true} x)", false, {}},
        {"\xEF\xBB\xBF{\"manual_sync\":true}", false, {}},
        {R"({"manual_sync":"true"})", false, {}},
        {R"({"server_url":5})", false, {}},
        {R"({"manual_sync":null})", true, {}},
        {"[null,null,true,null,null]", true, true},
        {"[null,null,true,null]", false, {}},
        {"", false, {}},
        {"  ", false, {}},
        {"\"text\"", false, {}},
        {R"({"Manual_Sync":true})", true, {}},
        // A key that is none of the five is skipped whatever its value.
        {R"({"manual_sync":true,"theme":{"a":1,"a":2}})", true, true},
        {R"({"theme":1,"theme":2,"manual_sync":true})", true, true},
        {R"({"manual_sync":true,"theme":[{"a":1,"a":2}]})", true, true},
        // Text after a NUL byte is text after the value.
        {"{\"manual_sync\":true}\0junk"s, false, {}},
        {"{\"manual_sync\":true}\0"s, false, {}},
    };
    for (const auto& c : cases) {
        auto config = file_config_from_json(c.text);
        // ASSERT ends the whole test at the first case whose outcome differs; the if keeps a
        // failed decode from being read.
        ASSERT_EQ(config.ok(), c.ok) << c.text;
        if (config) {
            EXPECT_EQ(config->manual_sync, c.manual) << c.text;
        }
    }
}

// The reader skips the duplicate inside theme, so the file counts as decodable and save_server_url
// keeps manual_sync instead of starting from defaults.
TEST_F(ConfigFile, ARepeatedKeyInsideASkippedValueKeepsTheOtherFieldsThroughAWrite) {
    write_file(path, R"({"manual_sync":true,"theme":{"a":1,"a":2}})");
    ASSERT_TRUE(save_server_url(path, "https://x"));
    FileConfig expected;
    expected.server_url = "https://x";
    expected.manual_sync = true;
    EXPECT_EQ(load_config(path), expected);
}

// Each case recreates both folders, so links and files from the previous case are gone. A relative
// target resolves from the link's own folder, so it leads out of net.quillane.app into elsewhere.
// After the save, path must still be a link and the content must land in elsewhere/config.json; in
// the dangling case that file is created holding only the new URL. Counting entries checks that no
// temporary file is left: the chain case also has middle.json, giving 2, and the others give 1.
TEST_F(ConfigFile, ASymbolicLinkStaysALinkAndItsTargetGetsTheNewContent) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = dir.path() / "elsewhere";
    struct Case {
        std::string name;
        std::function<void()> arrange;  // makes path a link to elsewhere/config.json
        bool target_exists;
    };
    const Case cases[] = {
        {"relative", [&] { fs::create_symlink("../elsewhere/config.json", path); }, true},
        {"absolute", [&] { fs::create_symlink(elsewhere / "config.json", path); }, true},
        {"chain of two",
         [&] {
             // middle.json points at config.json in its own folder, elsewhere.
             fs::create_symlink("config.json", elsewhere / "middle.json");
             fs::create_symlink(elsewhere / "middle.json", path);
         },
         true},
        {"dangling", [&] { fs::create_symlink(elsewhere / "config.json", path); }, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(path.parent_path());
        fs::remove_all(elsewhere);
        fs::create_directories(path.parent_path());
        fs::create_directories(elsewhere);
        if (c.target_exists) write_file(elsewhere / "config.json", R"({"manual_sync":true})");
        c.arrange();

        ASSERT_TRUE(save_server_url(path, "https://new")) << c.name;
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
        FileConfig expected;
        expected.server_url = "https://new";
        if (c.target_exists) expected.manual_sync = true;
        EXPECT_EQ(load_config(elsewhere / "config.json"), expected) << c.name;
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(elsewhere)) ++entries;
        EXPECT_EQ(entries, c.name == "chain of two" ? 2 : 1) << c.name << ": no temporary file is left";
    }
}

// config.json and other.json point at each other, so resolving either never ends; save_config must
// fail and carry the OS error code in its message.
TEST_F(ConfigFile, ALoopOfLinksIsAnOsError) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink("other.json", path);
    std::filesystem::create_symlink("config.json", path.parent_path() / "other.json");
    const Status status = save_config(path, FileConfig{});
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find(" (os error 40)"), std::string::npos) << status.error();
}

// Empty text, a repeated key, a string holding a byte the reader rejects, a one-element array and
// bytes after a NUL all fail to decode, and each one loads as FileConfig{} rather than an error.
TEST_F(ConfigFile, UndecodableFilesLoadAsDefault) {
    for (const std::string& content : {""s, "{\"manual_sync\":true,\"manual_sync\":true}"s, "{\"a\":\"\xFF\"}"s, "[1]"s,
                                       "{\"manual_sync\":true}\0junk"s}) {
        write_file(path, content);
        EXPECT_EQ(load_config(path), FileConfig{}) << content;
    }
}

TEST_F(ConfigFile, EveryWriterKeepsTheBytesOfAnUndecodableFileAside) {
    using Write = std::function<Status()>;
    const std::pair<const char*, Write> writers[] = {
        {"update_config", [&] { return update_config(path, [](FileConfig& c) { c.close_hint_shown = true; }); }},
        {"save_server_url", [&] { return save_server_url(path, "https://new"); }},
        {"save_config", [&] { return save_config(path, FileConfig{}); }},
    };
    const std::string damaged[] = {"{\"server_url\":\"https://kept\",", "", "{\"a\":\"\xFF\"}", "[1]"};
    auto aside = path;
    aside += ".bad";
    for (const auto& [name, write] : writers) {
        for (const auto& content : damaged) {
            std::filesystem::remove(aside);
            write_file(path, content);
            ASSERT_TRUE(write()) << name;
            EXPECT_EQ(read_file(aside), content) << name;
            EXPECT_TRUE(file_config_from_json(read_file(path))) << name << ": the new file decodes";
        }
    }
    // A file that decodes is replaced without a copy.
    std::filesystem::remove(aside);
    ASSERT_TRUE(save_server_url(path, "https://again"));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_EQ(load_config(path).server_url, "https://again");
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsNotWrittenOver) {
    // Tests run as root, so rights cannot make a file unreadable: a symbolic
    // link to itself exists but every open fails (ELOOP).
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(path.filename(), path);
    // Unlike a missing file, an unreadable one makes update_config fail instead of starting from
    // defaults; neither it nor save_config replaces the link or writes a .bad copy.
    auto status = update_config(path, [](FileConfig& c) { c.close_hint_shown = true; });
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("(os error 40)"), std::string::npos) << status.error();
    EXPECT_FALSE(save_config(path, FileConfig{}));
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    auto aside = path;
    aside += ".bad";
    EXPECT_FALSE(std::filesystem::exists(aside));
}

TEST_F(ConfigFile, FolderThatCannotBeCreatedIsAnOsErrorAndNothingIsWritten) {
    // Tests run as root, so rights do not stop us: a regular file in the way does.
    write_file(dir.path() / "blocker", "x");
    const auto blocked = dir.path() / "blocker" / "sub" / "config.json";
    // Creating blocker/sub fails because blocker is a regular file, and the status carries the OS
    // error code.
    auto status = save_server_url(blocked, "https://x");
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find(" (os error 20)"), std::string::npos) << status.error();
    EXPECT_FALSE(save_config(blocked, FileConfig{}));
}

TEST_F(ConfigFile, SaveInterruptedBeforeRenameLeavesTheOldFile) {
    FileConfig old_config;
    old_config.server_url = "https://old";
    ASSERT_TRUE(save_config(path, old_config));
    const std::string before = read_file(path);

    // The hook makes the save fail just before the rename; the old bytes must stay and the
    // temporary file must be gone, leaving one entry. The hook is process-wide, so it is cleared
    // right after.
    testing::set_before_rename_hook([] { return Status(fail("interrupted")); });
    FileConfig new_config;
    new_config.server_url = "https://new";
    EXPECT_FALSE(save_config(path, new_config));
    testing::set_before_rename_hook(nullptr);

    EXPECT_EQ(read_file(path), before);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

// Two threads write the same file 50 times each, one setting manual_sync through update_config and
// the other the URL through save_server_url. If one writer could read, then write back over the
// other's newer change, a field would revert to an old value. The end state must hold both
// manual_sync true and the last URL, u49, since i runs from 0 to 49.
TEST_F(ConfigFile, ConcurrentUpdatesLoseNoChange) {
    ASSERT_TRUE(save_config(path, FileConfig{}));
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(update_config(path, [](FileConfig& c) { c.manual_sync = true; }));
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(save_server_url(path, "https://u" + std::to_string(i)));
    });
    a.join();
    b.join();
    const auto config = load_config(path);
    EXPECT_EQ(config.manual_sync, true);
    EXPECT_EQ(config.server_url, "https://u49");
}

}  // namespace
}  // namespace quillane::storage
