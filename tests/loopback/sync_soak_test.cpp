// A bounded soak of the sync session: the reference service is stopped and
// started again and again while two clients copy. Nothing pushed while
// connected may be lost or doubled, nothing copied while disconnected may be
// pushed, and each reconnect must come within the back-off bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reference_service.hpp"
#include "sync/session.hpp"
#include "sync_test_client.hpp"

namespace quillane::sync {
namespace {

using namespace std::chrono_literals;
using quillane::testing::eventually;
using quillane::testing::ReferenceService;
using quillane::testing::SyncClient;

constexpr int restarts = 100;

TEST(SyncSoak, ServiceRestartsWhileBothClientsCopy) {
    ReferenceService service;
    const auto account = *service.create_account("soak@example.com", "correct horse battery");
    SessionSettings settings;
    settings.reconnect_delay_initial = 10ms;
    settings.reconnect_delay_max = 100ms;
    settings.dead_socket_check = 100ms;
    settings.connect_timeout = 2s;
    settings.send_timeout = 2s;
    settings.watcher.interval = 10ms;
    configure_sessions(settings);

    SyncClient a(service.base_url(), *service.create_device_token(account));
    SyncClient b(service.base_url(), *service.create_device_token(account));
    a.start();
    b.start();

    // The slack covers connecting on a loaded machine; the back-off itself
    // is at most reconnect_delay_max.
    const auto reconnect_bound = settings.reconnect_delay_max + 1500ms;
    std::vector<std::chrono::milliseconds> reconnects;
    auto both_up = [&] { return a.connected() && b.connected() && service.ws_client_count() == 2; };
    ASSERT_TRUE(eventually(both_up));

    for (int cycle = 0; cycle < restarts; ++cycle) {
        // Let the new connections' watchers take their baselines first.
        std::this_thread::sleep_for(5 * settings.watcher.interval);
        const std::string from_a = "a-" + std::to_string(cycle);
        const std::string from_b = "b-" + std::to_string(cycle);
        // One after the other: an arriving item overwrites the clipboard, so
        // a copy made at the same moment on the receiver could go unseen.
        a.copy_text(from_a);
        ASSERT_TRUE(eventually([&] { return b.received_texts(from_a) >= 1; })) << "cycle " << cycle;
        b.copy_text(from_b);
        ASSERT_TRUE(eventually([&] { return a.received_texts(from_b) >= 1; })) << "cycle " << cycle;

        service.stop();
        ASSERT_TRUE(eventually([&] { return !a.connected() && !b.connected(); })) << "cycle " << cycle;
        // Copied while no connection is live: never pushed.
        a.copy_text("offline-a-" + std::to_string(cycle));
        std::this_thread::sleep_for(3 * settings.watcher.interval);
        ASSERT_TRUE(service.start()) << "cycle " << cycle;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(both_up)) << "cycle " << cycle;
        reconnects.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }

    std::this_thread::sleep_for(200ms);  // anything doubled would have arrived by now
    for (int cycle = 0; cycle < restarts; ++cycle) {
        EXPECT_EQ(b.received_texts("a-" + std::to_string(cycle)), 1u) << cycle;
        EXPECT_EQ(a.received_texts("b-" + std::to_string(cycle)), 1u) << cycle;
        EXPECT_EQ(b.received_texts("offline-a-" + std::to_string(cycle)), 0u) << cycle;
    }
    // No echo: each client pushed exactly its own texts.
    EXPECT_EQ(a.events->count(event::pushed), std::size_t{restarts});
    EXPECT_EQ(b.events->count(event::pushed), std::size_t{restarts});
    ASSERT_EQ(reconnects.size(), std::size_t{restarts});
    const auto slowest = *std::max_element(reconnects.begin(), reconnects.end());
    EXPECT_LE(slowest, reconnect_bound) << "slowest reconnect " << slowest.count() << " ms";
    configure_sessions({});
}

}  // namespace
}  // namespace quillane::sync
