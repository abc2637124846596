// Against the real Secret Service: run through with_keyring.sh.
#include "platform/linux/secret_service_store.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "core/credentials.hpp"
#include "temp_dir.hpp"

namespace quillane::platform::linux_desktop {
namespace {

TEST(SecretServiceStore, MissingEntryThenWriteReadReplace) {
    SecretServiceStore store;
    auto missing = store.read("ai.vastrel.app", "nobody");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(store.write("ai.vastrel.app", "credentials", "first"));
    ASSERT_TRUE(store.write("ai.vastrel.app", "credentials", " second \xC3\xA9\n"));
    auto read = store.read("ai.vastrel.app", "credentials");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, " second \xC3\xA9\n");

    // Entries are addressed by both names.
    auto other = store.read("other.service", "credentials");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST(SecretServiceStore, CredentialsRoundTripThroughTheStore) {
    set_credential_store(std::make_shared<SecretServiceStore>());
    storage::testing::reset_credentials_cache();
    quillane::testing::TempDir dir;
    const auto config = dir.path() / "config.json";
    ASSERT_TRUE(storage::save_device_token(config, "device-token-1"));

    storage::testing::reset_credentials_cache();  // as a new process would
    EXPECT_EQ(storage::load_credentials(config).device_token, "device-token-1");
    set_credential_store(nullptr);
}

// Locks the default collection for real, as it is at login before the user
// has unlocked it, and unlocks it again with the keyring's password. Locking
// is ordinary Secret Service API; unlocking without a prompt (nobody can
// answer one here) goes through gnome-keyring's own interface, which takes
// the password over a "plain" session.
class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        GError* error = nullptr;
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
        ASSERT_TRUE(service_) << message(error);
        collection_ = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                       nullptr, &error);
        ASSERT_TRUE(collection_) << message(error);
        set_credential_store(store_);
        storage::testing::reset_credentials_cache();
    }
    void TearDown() override {
        if (locked_) unlock();
        set_credential_store(nullptr);
        storage::testing::reset_credentials_cache();
        if (collection_) g_object_unref(collection_);
        if (service_) g_object_unref(service_);
    }

    void lock() {
        GList* objects = g_list_append(nullptr, collection_);
        GError* error = nullptr;
        const int count = secret_service_lock_sync(service_, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        ASSERT_EQ(count, 1) << message(error);
        locked_ = true;
    }

    void unlock() {
        const char* password = std::getenv("QUILLANE_TEST_KEYRING_PASSWORD");
        ASSERT_TRUE(password) << "run through with_keyring.sh";
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(opened) << message(error);
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        GVariant* unlocked = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)), secret), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_variant_unref(output);
        g_variant_unref(opened);
        ASSERT_TRUE(unlocked) << message(error);
        g_variant_unref(unlocked);
        locked_ = false;
    }

    static std::string message(GError* error) {
        std::string text = error ? error->message : "no error";
        if (error) g_error_free(error);
        return text;
    }

    std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
    quillane::testing::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "config.json";

private:
    SecretService* service_ = nullptr;
    SecretCollection* collection_ = nullptr;
    bool locked_ = false;
};

TEST_F(LockedKeyring, ALockedEntryIsAFailedReadAndNoWriterErasesTheOtherSecret) {
    const std::string stored = R"({"device_token":"old","sync_passphrase":"my secret"})";
    ASSERT_TRUE(store_->write(storage::CREDENTIAL_SERVICE, "credentials", stored));
    lock();

    EXPECT_FALSE(store_->read(storage::CREDENTIAL_SERVICE, "credentials")) << "a locked entry is not a missing one";
    auto missing = store_->read(storage::CREDENTIAL_SERVICE, "nobody");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    EXPECT_EQ(storage::load_credentials(config_), storage::Credentials{});
    const Status refused = storage::save_device_token(config_, "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("credential store read failed: ", 0), 0u) << refused.error();

    unlock();
    auto kept = store_->read(storage::CREDENTIAL_SERVICE, "credentials");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, stored);
    // Unlocked, the first writer reads the store and keeps the passphrase.
    ASSERT_TRUE(storage::save_device_token(config_, "new"));
    auto written = store_->read(storage::CREDENTIAL_SERVICE, "credentials");
    ASSERT_TRUE(written && *written);
    EXPECT_EQ(**written, R"({"device_token":"new","sync_passphrase":"my secret"})");
}

}  // namespace
}  // namespace quillane::platform::linux_desktop
