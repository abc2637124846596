/*
 * Tests how the server URL is picked. server_url_override turns an environment-style value into a
 * trimmed URL or nothing. choose_server_url puts that override ahead of config.json. It upgrades a
 * stored http URL for another machine to https and writes it back, and keeps local hosts, https
 * and other schemes as they are. The table checks both the returned URL and whether the file
 * changed, and the last test makes that write fail.
 */
#include "app/server_choice.hpp"

#include <gtest/gtest.h>

#include "context/build_settings.hpp"
#include "core/config.hpp"
#include "temp_dir.hpp"

namespace quillane::app {
namespace {

using quillane::testing::read_file;
using quillane::testing::write_file;

TEST(ServerUrlOverride, TrimmedUnlessUnsetBlankOrNotText) {
    EXPECT_EQ(server_url_override(nullptr), std::nullopt);
    EXPECT_EQ(server_url_override(""), std::nullopt);
    EXPECT_EQ(server_url_override(" \t\n"), std::nullopt);
    EXPECT_EQ(server_url_override("\xE3\x80\x80"), std::nullopt) << "an ideographic space is white space too";
    EXPECT_EQ(server_url_override("http://a.example/\xFF"), std::nullopt);
    EXPECT_EQ(server_url_override("  http://10.0.0.2:8080/  "), "http://10.0.0.2:8080/");
}

TEST(ServerUrlChoice, Table) {
    const std::string default_url = "https://" + std::string(context::default_server_host);
    struct Case {
        const char* what;
        std::optional<std::string> override_url;
        std::optional<std::string> file;  // config.json's text; nothing: no file
        std::string chosen;
        bool saved;  // the chosen URL was written to config.json; otherwise the file is as it was
    };
    // Whether the http upgrade applies depends on the authority, not on the path or query. Only
    // the leading scheme is swapped, whatever its case. A URL that is already https, or has
    // another scheme, is returned as stored, blanks included. Missing or broken files fall back to
    // default_url.
    const Case cases[] = {
        {"override wins and is not saved", "http://10.1.2.3:9", R"({"server_url":"http://far.example"})",
         "http://10.1.2.3:9", false},
        {"override without a file", "https://o.example", std::nullopt, "https://o.example", false},
        {"another machine over http is upgraded", std::nullopt, R"({"server_url":"http://sync.example/base/"})",
         "https://sync.example/base/", true},
        {"scheme in upper case", std::nullopt, R"({"server_url":"HTTP://sync.example"})", "https://sync.example", true},
        {"localhost in the path does not make it local", std::nullopt,
         R"({"server_url":"http://a.example/localhost?h=127.0.0.1"})", "https://a.example/localhost?h=127.0.0.1", true},
        {"only the leading http:// is replaced", std::nullopt,
         R"({"server_url":"http://a.example/?next=http://b.example"})", "https://a.example/?next=http://b.example",
         true},
        {"an authority that does not parse counts as another machine", std::nullopt, R"({"server_url":"http://a b"})",
         "https://a b", true},
        {"localhost with a port stays", std::nullopt, R"({"server_url":"http://localhost:8787"})",
         "http://localhost:8787", false},
        {"127.0.0.1 stays", std::nullopt, R"({"server_url":"http://127.0.0.1"})", "http://127.0.0.1", false},
        {"https keeps its slash and blanks", std::nullopt, R"({"server_url":" https://s.example/ "})",
         " https://s.example/ ", false},
        {"another scheme is used as stored", std::nullopt, R"({"server_url":"ws://s.example"})", "ws://s.example",
         false},
        {"no stored URL", std::nullopt, R"({"manual_sync":true})", default_url, false},
        {"no file", std::nullopt, std::nullopt, default_url, false},
        {"a file that does not decode", std::nullopt, R"({"server_url":"http://x.example")", default_url, false},
    };
    // A fresh temporary directory per case keeps a file written by one case from reaching the
    // next.
    for (const auto& c : cases) {
        quillane::testing::TempDir dir;
        const auto path = dir.path() / "config.json";
        if (c.file) write_file(path, *c.file);
        // The bytes before the call let the unsaved cases prove that the file was left exactly as
        // it was.
        const std::string before = read_file(path);
        EXPECT_EQ(choose_server_url(c.override_url, path), c.chosen) << c.what;
        if (c.saved) {
            // The file is read back through storage::load_config, so the check is against what a
            // later start would read.
            EXPECT_EQ(storage::load_config(path).server_url, c.chosen) << c.what;
        } else {
            // An unsaved case must not create config.json where none existed.
            EXPECT_EQ(std::filesystem::exists(path), c.file.has_value()) << c.what;
            EXPECT_EQ(read_file(path), before) << c.what;
        }
    }
}

TEST(ServerUrlChoice, UpgradeThatCannotBeSavedStillHoldsForTheRun) {
    quillane::testing::TempDir dir;
    const auto path = dir.path() / "config.json";
    write_file(path, R"({"server_url":"http://far.example"})");
    // The hook makes the config write fail just before its rename, so saving the upgraded URL
    // returns an error.
    storage::testing::set_before_rename_hook([] { return Status(fail("disk full")); });
    // The save failure is not passed to the caller: the upgraded https URL is still used for this
    // run.
    EXPECT_EQ(choose_server_url(std::nullopt, path), "https://far.example");
    // The hook is cleared so later writes in the process behave normally.
    storage::testing::set_before_rename_hook(nullptr);
    // The stored URL is still the old http one, so the failed write left the file unchanged.
    EXPECT_EQ(storage::load_config(path).server_url, "http://far.example");
}

}  // namespace
}  // namespace quillane::app
