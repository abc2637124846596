/*
 * Checks the shared application record reached through make_state. Every field starts empty or
 * zero. unpair_reset clears only the pairing-bound fields while raising session_generation.
 * with_state serializes concurrent writers, and a holder that throws leaves the record poisoned.
 * All access goes through with_state, which passes the record to the callable and returns what the
 * callable returns.
 */
#include "core/app_state.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace quillane::state {
namespace {

TEST(AppState, StartsEmpty) {
    auto handle = make_state();
    handle->with_state([](AppState& s) {
        EXPECT_TRUE(s.server_url.empty());
        EXPECT_TRUE(s.config_path.empty());
        EXPECT_TRUE(s.recent_history.empty());
        EXPECT_FALSE(s.device_token || s.last_remote_text || s.pending_auth_code || s.ws_sender || s.sync_key ||
                     s.last_remote_image_hash);
        EXPECT_EQ(s.session_generation, 0u);
        EXPECT_FALSE(s.connected || s.manual_sync || s.autostart);
    });
}

TEST(AppState, UnpairResetsOnlyThePairingFieldsAndTwiceBumpsTheGenerationAgain) {
    auto handle = make_state();
    boost::asio::io_context io;
    // A real sender from an outgoing queue gives ws_sender a value for the reset to clear.
    auto [sender, receiver] = framework::outgoing_queue(io.get_executor());
    handle->with_state([&](AppState& s) {
        s.server_url = "https://s";
        s.config_path = "/c/config.json";
        s.device_token = "t";
        s.ws_sender = sender;
        s.connected = true;
        s.sync_key = Key32{1};
        s.manual_sync = s.autostart = true;
        s.pending_auth_code = "code";
        s.last_remote_text = "echo";
        s.last_remote_image_hash = Key32{2};
        s.recent_history.push_back({"a", "text", "x", {}, {}, {}});
        s.session_generation = 4;
    });
    auto snapshot = [&] {
        return handle->with_state([](AppState& s) {
            return std::tuple(s.server_url, s.config_path, s.sync_key, s.manual_sync, s.autostart, s.pending_auth_code,
                              s.last_remote_text, s.last_remote_image_hash);
        });
    };
    // Everything the reset must keep, taken once before the first reset and compared after each
    // one.
    const auto kept = snapshot();
    // Starting from 4, each reset adds one, giving 5 and then 6; a reset on fields that are
    // already cleared still counts.
    for (std::uint64_t expected : {5u, 6u}) {
        handle->with_state(unpair_reset);
        handle->with_state([&](AppState& s) {
            EXPECT_EQ(s.session_generation, expected);
            EXPECT_FALSE(s.device_token || s.ws_sender || s.connected);
            EXPECT_TRUE(s.recent_history.empty());
        });
        EXPECT_EQ(snapshot(), kept);
    }
}

TEST(AppState, ConcurrentWritersOfDifferentFieldsKeepBoth) {
    auto handle = make_state();
    std::thread a([&] {
        for (int i = 0; i < 10000; ++i) handle->with_state([&](AppState& s) { s.server_url = std::to_string(i); });
    });
    std::thread b([&] {
        for (int i = 0; i < 10000; ++i) handle->with_state([](AppState& s) { ++s.session_generation; });
    });
    a.join();
    b.join();
    handle->with_state([](AppState& s) {
        // Thread a's last write is "9999", and 10000 increments from thread b show that no update
        // was lost, which needs with_state to run holders one at a time.
        EXPECT_EQ(s.server_url, "9999");
        EXPECT_EQ(s.session_generation, 10000u);
    });
}

TEST(AppStateDeathTest, AHolderThatThrowsPoisonsTheRecord) {
    auto handle = make_state();
    EXPECT_THROW(handle->with_state([](AppState&) -> int { throw std::runtime_error("bug"); }), std::runtime_error);
    // The exception reached the caller, and from then on any with_state call ends the process with
    // a message that contains "poisoned".
    EXPECT_DEATH(handle->with_state([](AppState&) {}), "poisoned");
}

}  // namespace
}  // namespace quillane::state
