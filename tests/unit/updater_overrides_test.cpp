// The test build's settings of the updater: the environment's endpoint and
// key, and packages over plain http from the loopback host. Whether they
// apply is the program's choice (only its test build asks for them; the
// desktop tests run both builds).

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/updater.hpp"

namespace quillane::framework {
namespace {

TEST(UpdaterTestOverrides, EnvironmentReplacesEndpointAndKeyAndLoopbackHttpIsAllowed) {
    UpdaterSettings built_in;
    built_in.endpoints = {"https://updates.example/{{target}}"};
    built_in.pubkey = "built-in key";
    EXPECT_FALSE(built_in.allow_loopback_http);

    ::unsetenv("QUILLANE_TEST_UPDATER_ENDPOINT");
    ::unsetenv("QUILLANE_TEST_UPDATER_PUBKEY");
    auto same = with_test_overrides(built_in);
    EXPECT_EQ(same.endpoints, built_in.endpoints);
    EXPECT_EQ(same.pubkey, "built-in key");
    EXPECT_TRUE(same.allow_loopback_http);

    ::setenv("QUILLANE_TEST_UPDATER_ENDPOINT", "http://127.0.0.1:9/{{current_version}}", 1);
    ::setenv("QUILLANE_TEST_UPDATER_PUBKEY", "test key", 1);
    auto overridden = with_test_overrides(built_in);
    EXPECT_EQ(overridden.endpoints, std::vector<std::string>{"http://127.0.0.1:9/{{current_version}}"});
    EXPECT_EQ(overridden.pubkey, "test key");
}

}  // namespace
}  // namespace quillane::framework
