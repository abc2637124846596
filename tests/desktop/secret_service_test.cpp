// Against the real Secret Service: run through with_keyring.sh.
#include "platform/linux/secret_service_store.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillane::platform::linux_desktop
