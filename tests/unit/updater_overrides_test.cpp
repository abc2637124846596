// The test-only settings of the updater: honoured in a build that defines
// QUILLANE_TESTING (this test compiles the updater so), and only there.

#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/updater.hpp"

namespace quillane::framework {
namespace {

TEST(UpdaterTestOverrides, EnvironmentReplacesEndpointAndKeyInTestBuilds) {
    UpdaterSettings built_in;
    built_in.endpoints = {"https://updates.example/{{target}}"};
    built_in.pubkey = "built-in key";

    ::unsetenv("QUILLANE_TEST_UPDATER_ENDPOINT");
    ::unsetenv("QUILLANE_TEST_UPDATER_PUBKEY");
    auto same = with_test_overrides(built_in);
    EXPECT_EQ(same.endpoints, built_in.endpoints);
    EXPECT_EQ(same.pubkey, "built-in key");

    ::setenv("QUILLANE_TEST_UPDATER_ENDPOINT", "http://127.0.0.1:9/{{current_version}}", 1);
    ::setenv("QUILLANE_TEST_UPDATER_PUBKEY", "test key", 1);
    auto overridden = with_test_overrides(built_in);
#ifdef QUILLANE_TESTING
    EXPECT_EQ(overridden.endpoints, std::vector<std::string>{"http://127.0.0.1:9/{{current_version}}"});
    EXPECT_EQ(overridden.pubkey, "test key");
#else
    EXPECT_EQ(overridden.endpoints, built_in.endpoints);
    EXPECT_EQ(overridden.pubkey, "built-in key");
#endif
}

}  // namespace
}  // namespace quillane::framework
