/*
 * Tests how credentials are loaded and saved through a platform credential store, with files
 * beside config.json as a fallback and an in-process cache in front. The fixture installs a fresh
 * MemoryCredentialStore and resets the cache around each test, because both are process-wide. The
 * cases fix the order of sources: the combined credentials entry, then older per-secret entries
 * that get migrated into it, then fallback files. They also fix when a load is cached, and that
 * writers refuse to write while the store cannot be read, so a stored passphrase is not
 * overwritten with a blank.
 */
#include "core/credentials.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "memory_credential_store.hpp"
#include "temp_dir.hpp"

namespace quillane::storage {
namespace {

using namespace std::string_view_literals;

class CredentialStorage : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_credentials_cache();
        platform::set_credential_store(store);
    }
    void TearDown() override {
        platform::set_credential_store(nullptr);
        testing::reset_credentials_cache();
    }
    // Writes a fallback file beside config.json, named after the secret.
    void write_file(std::string_view name, std::string_view content) {
        std::ofstream(dir.path() / std::string(name), std::ios::binary) << content;
    }
    // Reads the store directly, bypassing the cache, to see what was actually written.
    std::optional<std::string> entry(std::string_view user) const { return store->get(CREDENTIAL_SERVICE, user); }

    std::shared_ptr<quillane::testing::MemoryCredentialStore> store =
        std::make_shared<quillane::testing::MemoryCredentialStore>();
    quillane::testing::TempDir dir;
    std::filesystem::path config = dir.path() / "config.json";
};

// Loading from an empty store writes nothing; the first save creates the combined entry, with the
// missing passphrase as null.
TEST_F(CredentialStorage, EmptyStoreGivesNothingThenSaveTokenCreatesTheEntry) {
    EXPECT_EQ(load_credentials(config), Credentials{});
    EXPECT_EQ(store->writes(), 0);
    ASSERT_TRUE(save_device_token(config, "tok"));
    EXPECT_EQ(entry("credentials"), R"({"device_token":"tok","sync_passphrase":null})");
}

TEST_F(CredentialStorage, GoldenJson) {
    std::string out;
    // Credentials are given positionally, token first, then passphrase; the token's quote and
    // newline must come out escaped.
    credentials_to_json({"a\"\n", "p\xC3\xA9"}, out);
    EXPECT_EQ(out, "{\"device_token\":\"a\\\"\\n\",\"sync_passphrase\":\"p\xC3\xA9\"}");
}

// With no combined entry, both older entries are read and copied into a new combined one, and the
// older entries are left in place.
TEST_F(CredentialStorage, OlderEntriesAreMigratedAndKept) {
    store->put(CREDENTIAL_SERVICE, "device_token", "old-token");
    store->put(CREDENTIAL_SERVICE, "sync_passphrase", "pass");
    EXPECT_EQ(load_credentials(config), (Credentials{"old-token", "pass"}));
    EXPECT_EQ(entry("credentials"), R"({"device_token":"old-token","sync_passphrase":"pass"})");
    EXPECT_EQ(entry("device_token"), "old-token");
    EXPECT_EQ(entry("sync_passphrase"), "pass");
}

// A combined entry that does not decode counts as empty and ends the lookup: the older entry is
// not read and nothing is rewritten.
TEST_F(CredentialStorage, UndecodableEntryIsEmptyAndOlderEntriesAreNotRead) {
    store->put(CREDENTIAL_SERVICE, "credentials", "not json");
    store->put(CREDENTIAL_SERVICE, "device_token", "old-token");
    EXPECT_EQ(load_credentials(config), Credentials{});
    EXPECT_EQ(store->writes(), 0);
    EXPECT_EQ(entry("credentials"), "not json");
}

// A fallback file's value is trimmed, dropping the newline, and copied into the store, but no file
// is created or changed.
TEST_F(CredentialStorage, FallbackFileIsTrimmedAndMigratedButNeverWritten) {
    write_file("device_token", "file-token\n");
    EXPECT_EQ(load_credentials(config).device_token, "file-token");
    EXPECT_EQ(entry("credentials"), R"({"device_token":"file-token","sync_passphrase":null})");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "device_token"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "credentials"));
}

// A combined credentials file wins over a per-secret file, and using it writes nothing to the
// store.
TEST_F(CredentialStorage, FallbackCredentialsFileIsUsedWithoutTouchingTheStore) {
    write_file("credentials", R"({"device_token":"t","sync_passphrase":"p"})");
    write_file("device_token", "other");
    EXPECT_EQ(load_credentials(config), (Credentials{"t", "p"}));
    EXPECT_EQ(store->writes(), 0);
}

// Store values come back exactly as stored; file values are trimmed, so a whitespace-only file
// gives nothing, as does a file whose bytes fail to decode. Once store reads fail, the file of the
// same name is used and trimmed.
TEST_F(CredentialStorage, ReadSecretRules) {
    store->put(CREDENTIAL_SERVICE, "a", " \n");
    EXPECT_EQ(read_secret(config, "a"), " \n");  // store values are not trimmed
    write_file("b", " \t\n");
    EXPECT_EQ(read_secret(config, "b"), std::nullopt);
    write_file("c", "\xFFx");
    EXPECT_EQ(read_secret(config, "c"), std::nullopt);
    store->fail_reads(true);
    write_file("a", " from-file ");
    EXPECT_EQ(read_secret(config, "a"), "from-file");
}

TEST_F(CredentialStorage, StoreFailureFallsBackToFiles) {
    store->fail_reads(true);
    write_file("sync_passphrase", "pp");
    EXPECT_EQ(load_credentials(config), (Credentials{{}, "pp"}));
}

// A 1300-character passphrase makes the update fail with a message, yet the cache already holds it
// and later loads return it; neither the store nor a fallback file receives it.
TEST_F(CredentialStorage, TooLongSecretFailsButTheCacheKeepsIt) {
    const std::string passphrase(1300, 'x');
    auto status = update_credentials(config, [&](Credentials& c) { c.sync_passphrase = passphrase; });
    EXPECT_FALSE(status);
    EXPECT_FALSE(status.error().empty());
    EXPECT_EQ(load_credentials(config).sync_passphrase, passphrase);
    EXPECT_EQ(entry("credentials"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "credentials"));
}

// The entry uses the two-element array form. After the first load the store is not read again, so
// the changed entry goes unseen and the read count stays the same.
TEST_F(CredentialStorage, SecondLoadUsesTheCache) {
    store->put(CREDENTIAL_SERVICE, "credentials", R"(["t",null])");
    EXPECT_EQ(load_credentials(config).device_token, "t");
    const int reads = store->reads();
    store->put(CREDENTIAL_SERVICE, "credentials", R"(["changed",null])");
    EXPECT_EQ(load_credentials(config).device_token, "t");
    EXPECT_EQ(store->reads(), reads);
}

// Saving a token reads the stored entry first, so the passphrase kept there survives.
TEST_F(CredentialStorage, SaveTokenKeepsTheStoredPassphrase) {
    store->put(CREDENTIAL_SERVICE, "credentials", R"({"device_token":null,"sync_passphrase":"keep"})");
    ASSERT_TRUE(save_device_token(config, "new"));
    EXPECT_EQ(entry("credentials"), R"({"device_token":"new","sync_passphrase":"keep"})");
}

TEST_F(CredentialStorage, AFailedFirstReadIsNotCachedAsEmpty) {
    store->put(CREDENTIAL_SERVICE, "credentials", R"({"device_token":"old","sync_passphrase":"my secret"})");
    // Only the next 1 read of credentials fails; that load falls back to the absent files and is
    // not cached, so the writer reads the store again and keeps the passphrase.
    store->fail_reads_of("credentials", 1);
    EXPECT_EQ(load_credentials(config), Credentials{});  // what the (missing) fallback files give
    // The store answers again: the writer reads it first and keeps the passphrase.
    ASSERT_TRUE(save_device_token(config, "new"));
    EXPECT_EQ(entry("credentials"), R"({"device_token":"new","sync_passphrase":"my secret"})");
    EXPECT_EQ(load_credentials(config), (Credentials{"new", "my secret"}));
}

// While every store read fails, loads use the fallback file without caching it, and both writers
// fail with the same read error and write nothing. Once reads work again, the stored entry is
// unchanged and loads see it.
TEST_F(CredentialStorage, NoWriterWritesWhileTheStoreCannotBeRead) {
    const std::string stored = R"({"device_token":"old","sync_passphrase":"my secret"})";
    store->put(CREDENTIAL_SERVICE, "credentials", stored);
    write_file("credentials", R"({"device_token":"from-file","sync_passphrase":null})");
    store->fail_reads(true);
    EXPECT_EQ(load_credentials(config), (Credentials{"from-file", {}}));  // the fallback file, not cached

    const auto token = save_device_token(config, "new");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "credential store read failed: store unavailable");
    const auto passphrase = update_credentials(config, [](Credentials& c) { c.sync_passphrase = "other"; });
    ASSERT_FALSE(passphrase);
    EXPECT_EQ(passphrase.error(), token.error());
    EXPECT_EQ(store->writes(), 0);

    store->fail_reads(false);
    EXPECT_EQ(entry("credentials"), stored);
    EXPECT_EQ(load_credentials(config), (Credentials{"old", "my secret"}));
}

// When one older entry cannot be read, the load returns what it has but does not migrate; the next
// load, with both entries readable, migrates them.
TEST_F(CredentialStorage, MigrationWaitsUntilEveryOlderEntryCouldBeRead) {
    store->put(CREDENTIAL_SERVICE, "device_token", "old-token");
    store->put(CREDENTIAL_SERVICE, "sync_passphrase", "pass");
    store->fail_reads_of("sync_passphrase", 1);
    EXPECT_EQ(load_credentials(config), (Credentials{"old-token", {}}));
    EXPECT_EQ(store->writes(), 0) << "a half-read pair would hide the passphrase entry for good";
    EXPECT_EQ(entry("credentials"), std::nullopt);

    EXPECT_EQ(load_credentials(config), (Credentials{"old-token", "pass"}));
    EXPECT_EQ(entry("credentials"), R"({"device_token":"old-token","sync_passphrase":"pass"})");
}

// The reader accepts an object of known keys, skipping unknown keys whatever they hold, or a
// two-element array, and allows trailing whitespace. It rejects repeated known keys, wrong types,
// a one-element array, trailing text including after a NUL, a second value, and the leading bytes
// of the last case.
TEST(CredentialsReader, Table) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"device_token":"t"})", true},
        {R"({"device_token":"t","other":{"k":1,"k":2}})", true},
        {R"({"device_token":"t","sync_passphrase":"p","sync_passphrase":"p"})", false},
        {"{\"device_token\":\"t\"}\0junk"sv, false},
        {R"({"device_token":"t","device_token":"u"})", false},
        {R"({"device_token":1})", false},
        {R"(["t","p"])", true},
        {R"(["t"])", false},
        {R"({"other":1} )", true},
        {R"({} {})", false},
        {"\xEF\xBB\xBF{}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(credentials_from_json(c.text).ok(), c.ok) << c.text;
}

}  // namespace
}  // namespace quillane::storage
