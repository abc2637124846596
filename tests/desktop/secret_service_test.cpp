// Against the real Secret Service: run through with_keyring.sh. The cases of
// NoDefaultCollection run alone, through with_keyring.sh --no-daemon.
#include "platform/linux/secret_service_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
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
        GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "OpenSession",
                                                       g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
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

// A keyring as a first login without PAM unlocking finds it: no collection
// yet, so the first store makes the daemon ask the user for the password of
// a new default keyring. Each case starts its own gnome-keyring with a fresh
// data folder, pointed at gcr's mock prompter, which answers in the user's
// place.
class NoDefaultCollection : public ::testing::Test {
protected:
    void SetUp() override {
        const char* prompter = gcr_mock_prompter_start();
        ASSERT_TRUE(prompter);
        const std::string data = (data_.path() / "data").string();
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
        }
        env_text.push_back("XDG_DATA_HOME=" + data);
        env_text.push_back(std::string("GNOME_KEYRING_TEST_PROMPTER=") + prompter);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = "gnome-keyring-daemon", foreground = "--foreground", components = "--components=secrets";
        char* argv[] = {program.data(), foreground.data(), components.data(), nullptr};
        GError* error = nullptr;
        ASSERT_TRUE(
            g_spawn_async(nullptr, argv, envp.data(),
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                          nullptr, nullptr, &daemon_, &error))
            << error_message(error);
        ASSERT_TRUE(wait_for_owner(true)) << "the keyring daemon did not take its name";
    }
    void TearDown() override {
        // Drops this process's default service and its session with the daemon that ends here.
        secret_service_disconnect();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            int status = 0;
            ::waitpid(daemon_, &status, 0);
            g_spawn_close_pid(daemon_);
            EXPECT_TRUE(wait_for_owner(false));
        }
        gcr_mock_prompter_stop();
    }

    static std::string error_message(GError* error) {
        std::string text = error ? error->message : "no error";
        if (error) g_error_free(error);
        return text;
    }

    // Asks the bus without starting anything it could activate.
    static bool wait_for_owner(bool owned) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        bool reached = false;
        for (int i = 0; i < 400 && !reached; ++i) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            gboolean has = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            reached = bool(has) == owned;
            if (!reached) g_usleep(25000);
        }
        g_object_unref(bus);
        return reached;
    }

    quillane::testing::TempDir data_;
    GPid daemon_ = 0;
};

// The short deadline covers the daemon's own steps; the user, once asked,
// takes longer than that. The write waits, and then the entry is there.
TEST_F(NoDefaultCollection, AStoreWaitsForTheUserToCreateTheKeyring) {
    gcr_mock_prompter_set_delay_msec(1500);
    gcr_mock_prompter_expect_password_ok("new keyring password", nullptr);
    SecretServiceStore store(std::chrono::milliseconds(500));
    const Status stored = store.write(storage::CREDENTIAL_SERVICE, "credentials", "the secret");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());
    auto read = store.read(storage::CREDENTIAL_SERVICE, "credentials");
    ASSERT_TRUE(read && *read) << (read ? "missing" : read.error());
    EXPECT_EQ(**read, "the secret");
}

TEST_F(NoDefaultCollection, AStoreTheUserDeclinesFailsAndStoresNothing) {
    gcr_mock_prompter_expect_password_cancel();
    SecretServiceStore store;
    const Status stored = store.write(storage::CREDENTIAL_SERVICE, "credentials", "the secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().rfind("secret service store failed: ", 0), 0u) << stored.error();
    auto read = store.read(storage::CREDENTIAL_SERVICE, "credentials");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
}

// A user who never answers: the wait has its own end, and the prompt goes.
TEST_F(NoDefaultCollection, AStoreNobodyAnswersEndsAtTheUsersDeadline) {
    gcr_mock_prompter_set_delay_msec(4000);
    gcr_mock_prompter_expect_password_ok("too late", nullptr);
    SecretServiceStore store(std::chrono::milliseconds(500), std::chrono::milliseconds(1000));
    const Status stored = store.write(storage::CREDENTIAL_SERVICE, "credentials", "the secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "secret service store failed: no answer in time");
}

}  // namespace
}  // namespace quillane::platform::linux_desktop
