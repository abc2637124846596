// The live sync session end to end: desktop clients (each its own App,
// runtime, in-memory clipboard and AppState) against the reference service on
// 127.0.0.1, with shortened timings.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/credentials.hpp"
#include "core/http_client.hpp"
#include "framework/runtime.hpp"
#include "memory_credential_store.hpp"
#include "platform/credential_store.hpp"
#include "raw_ws_peer.hpp"
#include "reference_service.hpp"
#include "sync/crypto.hpp"
#include "sync/manual_push.hpp"
#include "sync/protocol.hpp"
#include "sync/session.hpp"
#include "sync_test_client.hpp"
#include "temp_dir.hpp"

namespace quillane::sync {
namespace {

using namespace std::chrono_literals;
using quillane::testing::eventually;
using quillane::testing::RawWsPeer;
using quillane::testing::ReferenceService;
using quillane::testing::SyncClient;
using quillane::testing::SyncLogCapture;

// The back-off delays a session asked for, slept for only a moment each.
class BackoffRecorder {
public:
    // Returns the callable that tests put in SessionSettings::backoff_sleep. Each call records the
    // delay the session asked for, then sleeps only 5 ms. A test can therefore check a sequence
    // such as 3000, 6000, 12000 ms within a second. The lambda captures this, so every session
    // given the callable must end before the recorder is destroyed.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
            {
                // Sessions call the sleeper from runtime threads while the test thread reads
                // delays(), so both sides take the same mutex.
                std::lock_guard lock(mutex_);
                delays_.push_back(delay);
            }
            // The requested delay is only recorded. The awaitable the session gets back waits 5 ms
            // whatever was asked.
            return framework::sleep_for(5ms);
        };
    }
    // Returns a copy made under the lock, so a caller can index into it while sessions keep
    // appending.
    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }
    std::size_t size() const { return delays().size(); }
    // Polls size() through eventually until at least n delays are recorded. Returns false if that
    // has not happened when the timeout ends (10 s by default), and callers wrap it in
    // ASSERT_TRUE.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return size() >= n; }, timeout);
    }

private:
    // Mutable so that the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> delays_;
};

// Turns plain integers into milliseconds, so an expected sequence such as ms({3000, 6000})
// compares directly with delays().
std::vector<std::chrono::milliseconds> ms(std::initializer_list<long> values) {
    std::vector<std::chrono::milliseconds> out;
    for (long v : values) out.emplace_back(v);
    return out;
}

// Builds width × height pixels of four bytes each. For example, 97 × 61 gives 23668 bytes. Byte i
// holds i*7 + seed, truncated to eight bits, so every seed gives a different but repeatable
// pattern. The last byte of each pixel is then set to 255.
clipboard::ClipboardImage test_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    clipboard::ClipboardImage image{width, height, {}};
    // std::size_t{width} widens the first operand, so the whole product is computed in size_t
    // rather than in 32-bit unsigned arithmetic.
    image.bytes.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    // Starts at index 3 and steps by 4, so it touches the fourth byte of every pixel and no other
    // byte.
    for (std::size_t i = 3; i < image.bytes.size(); i += 4) image.bytes[i] = 255;
    return image;
}

// The HTTP client is configured once per process. Both the fixture and the stand-alone TLS test
// call this, and call_once makes the later calls do nothing. It trusts the test CA and uses short
// request and connect limits, so a stalled service fails a test in seconds.
void configure_http_client_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        http::Settings settings;
        settings.extra_root_pem = quillane::testing::read_file(quillane::testing::test_ca_pem_path());
        settings.request_timeout = 5s;
        settings.long_request_timeout = 10s;
        settings.connect_timeout = 2s;
        (void)http::configure_http_client(std::move(settings));
    });
}

// Each test gets its own reference service, an in-memory credential store, a temporary directory
// for config.json, and the clients it created. The session settings and the credential store are
// process-wide, so SetUp installs them and TearDown undoes them.
class SyncSessionTest : public ::testing::Test {
protected:
    // Order matters here. The credential cache is reset and the memory store installed before any
    // client can load credentials. The log capture is cleared so that counts see only this test.
    // The account exists before any device token is issued. A test that needs other timings calls
    // configure_sessions again before it starts a client.
    void SetUp() override {
        configure_http_client_once();
        storage::testing::reset_credentials_cache();
        platform::set_credential_store(store);
        logs().clear();
        account = *service->create_account("owner@example.com", "correct horse battery");
        configure_sessions(settings());
    }
    // Clients go first, ending their sessions while the service still answers. The service is
    // stopped next. Then the global session settings and credential store are reset, so nothing
    // carries into the next test.
    void TearDown() override {
        clients.clear();
        service->stop();
        configure_sessions({});
        platform::set_credential_store(nullptr);
        storage::testing::reset_credentials_cache();
    }

    // Short timings; the dead-socket timeout stays well above the ping
    // period (37 turns of 20 ms) so that a live service keeps the connection
    // even on a loaded machine.
    SessionSettings settings() const {
        SessionSettings s;
        // These delays are far below the production RECONNECT_DELAY_* values. The back-off tests
        // put those values back themselves.
        s.reconnect_delay_initial = 50ms;
        s.reconnect_delay_max = 400ms;
        s.dead_socket_check = 100ms;
        s.dead_socket_timeout = 5s;
        s.connect_timeout = 2s;
        s.send_timeout = 2s;
        s.watcher.interval = 20ms;
        // Sessions trust the same test CA as the HTTP client, so a wss URL signed by it verifies.
        s.extra_root_pem = quillane::testing::read_file(quillane::testing::test_ca_pem_path());
        return s;
    }

    // The capture is a process-wide singleton, which is why SetUp and some loops clear it.
    static SyncLogCapture& logs() { return SyncLogCapture::instance(); }

    // An empty URL means the fixture's service. All clients share the one config.json in the
    // temporary directory. Each client is owned by clients, and the returned reference stays valid
    // until clients is cleared, because the vector holds unique_ptrs.
    SyncClient& client(const std::string& token, std::string server_url = {}) {
        if (server_url.empty()) server_url = service->base_url();
        clients.push_back(std::make_unique<SyncClient>(server_url, token, dir.path() / "config.json"));
        return *clients.back();
    }
    SyncClient& new_device(std::string server_url = {}) {
        // Issues a fresh device token for the fixture account, so each device is a separate device
        // of the same account.
        return client(*service->create_device_token(account), std::move(server_url));
    }
    // Started and connected.
    SyncClient& connected_device() {
        // Counts the service's WebSocket clients first, so the wait is for one more than before:
        // the second call waits for 2. EXPECT is used rather than ASSERT because gtest's ASSERT
        // macros only work in functions returning void, and this one returns a reference.
        SyncClient& c = new_device();
        const std::size_t before = service->ws_client_count();
        c.start();
        EXPECT_TRUE(c.wait_connected());
        EXPECT_TRUE(service->wait_for_ws_clients(before + 1));
        return c;
    }
    // A few watcher turns of the slowest client, so that anything it would
    // wrongly push back has been sent.
    static void let_watchers_turn() { std::this_thread::sleep_for(200ms); }

    // Every "clipboard.push" the service has read.
    std::vector<std::string> pushes() const {
        // A plain substring match on the raw JSON of every text message the service read. Any
        // message whose text contains the quoted type name counts.
        std::vector<std::string> out;
        for (const auto& m : service->ws_messages()) {
            if (m.text.find("\"clipboard.push\"") != std::string::npos) out.push_back(m.text);
        }
        return out;
    }

    // Outlives the clients, whose sessions call it until TearDown.
    BackoffRecorder recorder;
    // Installed as the platform credential store in SetUp. The refresh test reads the stored
    // credentials straight from it.
    std::shared_ptr<quillane::testing::MemoryCredentialStore> store =
        std::make_shared<quillane::testing::MemoryCredentialStore>();
    quillane::testing::TempDir dir;
    // Held through a unique_ptr so TearDown can stop it explicitly while the fixture still exists.
    std::unique_ptr<ReferenceService> service = std::make_unique<ReferenceService>();
    std::string account;
    // Declared last, so it is destroyed first, before the service, the directory and the store its
    // clients use.
    std::vector<std::unique_ptr<SyncClient>> clients;
};

// ---- two clients through the service -----------------------------------

TEST_F(SyncSessionTest, CopiedTextArrivesOnTheOtherClipboardAndIsNotPushedBack) {
    SyncClient& a = connected_device();
    SyncClient& b = connected_device();
    // connected_device already waited for each connection. This makes sure both are registered
    // before a copies.
    ASSERT_TRUE(service->wait_for_ws_clients(2));

    // The non-ASCII letter checks that UTF-8 text arrives byte for byte.
    a.copy_text("héllo from a");
    ASSERT_TRUE(eventually([&] { return b.clipboard_text() == "héllo from a"; }));
    // The clipboard write and the item event are separate effects, so the test waits for both.
    ASSERT_TRUE(b.events->wait_for(event::item, 5s));
    EXPECT_TRUE(eventually([&] { return b.received_texts("héllo from a") == 1; }));
    EXPECT_TRUE(eventually([&] { return a.events->count(event::pushed) == 1; }));
    EXPECT_EQ(b.newest_history_text(), "héllo from a");

    // Gives b's watcher time to see the text it was given. If b pushed it back, the push would
    // reach the service before the checks below.
    let_watchers_turn();
    // b's watcher recognised the echo: the service holds a's push only.
    EXPECT_EQ(pushes().size(), 1u);
    // The service did not send a its own item back, and b did not re-send it.
    EXPECT_EQ(a.received_texts("héllo from a"), 0u);

    // The same text copied again on b after something else is b's own push.
    b.copy_text("something else");
    ASSERT_TRUE(eventually([&] { return a.clipboard_text() == "something else"; }));
    // Copying the same text again after "something else" is a new change on b. So a now receives
    // it once, where before it had received it zero times.
    b.copy_text("héllo from a");
    ASSERT_TRUE(eventually([&] { return a.received_texts("héllo from a") == 1; }));
}

TEST_F(SyncSessionTest, CopiedImageArrivesReencodedAndIsNotPushedBack) {
    SyncClient& a = connected_device();
    SyncClient& b = connected_device();
    ASSERT_TRUE(service->wait_for_ws_clients(2));
    // Odd dimensions make a row that is not a power of two in length. The whole byte buffer is
    // compared after the round trip.
    const auto image = test_image(97, 61, 3);

    a.copy_image(image);
    ASSERT_TRUE(eventually([&] {
        auto got = b.clipboard_image();
        return got && *got == image;
    }));
    ASSERT_TRUE(eventually([&] { return !b.received_items().empty(); }));
    // The first item b received is the image. It goes through the service by blob key, not inline.
    const auto item = b.received_items().front();
    EXPECT_EQ(item["content_type"], "image");
    EXPECT_TRUE(item["blob_key"].is_string());
    EXPECT_TRUE(eventually([&] { return a.events->count(event::pushed) == 1; }));

    let_watchers_turn();
    // A single upload request: b writing the received image did not upload it again.
    EXPECT_EQ(service->requests_to("/api/v1/clipboard/upload").size(), 1u);
    EXPECT_EQ(service->history(account).size(), 1u);
    // By now b's marker for the received image is expected to be gone, consumed when its watcher
    // recognised the write as the echo.
    EXPECT_TRUE(b.state->with_state([](state::AppState& s) { return !s.last_remote_image_hash.has_value(); }));
}

TEST_F(SyncSessionTest, EncryptedTextNeedsTheMatchingPassphrase) {
    // a and b share this key. c has no key, and d has a key from a different passphrase, so c and
    // d each reach the mismatch path by another way.
    const auto key = derive_key("shared secret");
    SyncClient& a = new_device();
    SyncClient& b = new_device();
    SyncClient& c = new_device();
    SyncClient& d = new_device();
    a.set([&](state::AppState& s) { s.sync_key = key; });
    b.set([&](state::AppState& s) { s.sync_key = key; });
    d.set([&](state::AppState& s) { s.sync_key = derive_key("another secret"); });
    // Held before the connections come up: the watchers' baselines, not pushed.
    c.copy_text("c keeps this");
    d.copy_text("d keeps this");
    // All four are started before any waiting, so their connections come up together.
    for (SyncClient* x : {&a, &b, &c, &d}) x->start();
    ASSERT_TRUE(service->wait_for_ws_clients(4));
    for (SyncClient* x : {&a, &b, &c, &d}) ASSERT_TRUE(x->wait_connected());

    // Deadlines for a loaded machine (four sessions under the sanitizers on two
    // cores); each wait ends as soon as its event is there.
    a.copy_text("top secret");
    ASSERT_TRUE(eventually([&] { return b.clipboard_text() == "top secret"; }, 20s));
    // Each client without the matching key raises e2e_mismatch instead of writing the sealed text.
    ASSERT_TRUE(c.events->wait_for(event::e2e_mismatch, 20s));
    ASSERT_TRUE(d.events->wait_for(event::e2e_mismatch, 20s));
    for (SyncClient* x : {&c, &d}) {
        ASSERT_TRUE(x->events->wait_for(event::item, 20s));
        // Both c and d still get an item event, but with the fixed placeholder text in place of
        // the content.
        EXPECT_EQ(x->received_texts(std::string(E2E_PLACEHOLDER)), 1u);
    }
    // Neither clipboard was overwritten by the item they could not open.
    EXPECT_EQ(c.clipboard_text(), "c keeps this");
    EXPECT_EQ(d.clipboard_text(), "d keeps this");

    // The service only ever saw the encrypted form; a's history holds the plain text.
    bool saw_sealed = false;
    for (const auto& m : service->ws_messages()) {
        EXPECT_EQ(m.text.find("top secret"), std::string::npos);
        // The sealed form is recognised by the prefix at the start of text_content in the raw JSON
        // the service read.
        saw_sealed = saw_sealed || m.text.find("\"text_content\":\"bkv1.") != std::string::npos;
    }
    EXPECT_TRUE(saw_sealed);
    // a keeps its own copy in plain text, though it sent only the sealed one.
    EXPECT_TRUE(eventually([&] { return a.newest_history_text() == "top secret"; }));
}

// The user copies as soon as the status shows the connection: that copy is
// new to the watcher, not its baseline.
TEST_F(SyncSessionTest, ATextCopiedTheMomentTheStatusSaysConnectedIsPushed) {
    // Copies into the clipboard from inside the first "connected" status emit.
    class CopyOnConnected final : public framework::EventSink {
    public:
        // Wraps the client's recording sink, so every event still reaches the test after this sink
        // has looked at it.
        CopyOnConnected(std::shared_ptr<framework::EventSink> inner, SyncClient& client)
            : inner_(std::move(inner)), client_(client) {}
        Status emit_json(std::string_view name, std::string payload) override {
            // The exchange sets copied_ and returns its old value, so only the first "connected"
            // status triggers a copy, even if status events repeat.
            if (name == event::status && payload.find("\"connected\":true") != std::string::npos &&
                !copied_.exchange(true)) {
                // Copies from inside the session's own status emit, at the earliest moment a user
                // could see the connected state.
                client_.copy_text("copied at once");
            }
            // Forwarded afterwards, so the status event reaches the recording sink after the copy
            // has happened.
            return inner_->emit_json(name, std::move(payload));
        }

    private:
        std::shared_ptr<framework::EventSink> inner_;
        SyncClient& client_;
        std::atomic<bool> copied_{false};
    };

    SyncClient& b = connected_device();
    SyncClient& a = new_device();
    // Replaced before start(), so the session emits through the wrapper from its first event on.
    a.app->events = std::make_shared<CopyOnConnected>(a.events, a);
    a.start();
    ASSERT_TRUE(a.wait_connected());
    EXPECT_TRUE(eventually([&] { return b.clipboard_text() == "copied at once"; }));
    // Exactly one push: the copy was sent, and nothing else was.
    EXPECT_EQ(pushes().size(), 1u);
}

TEST_F(SyncSessionTest, RefusedPushRaisesRejectedWithTheServiceReason) {
    SyncClient& a = connected_device();
    SyncClient& b = connected_device();
    ASSERT_TRUE(service->wait_for_ws_clients(2));
    // One byte over the service's limit, so the service refuses the push.
    a.copy_text(std::string(ReferenceService::max_text_bytes + 1, 'x'));
    auto rejected = a.events->wait_for(event::rejected, 10s);
    ASSERT_TRUE(rejected);
    // The event payload carries the service's reason code unchanged.
    EXPECT_EQ(rejected->payload, R"({"reason":"text_too_large"})");
    EXPECT_EQ(logs().count("sync: push rejected by server (text_too_large)"), 1u);
    let_watchers_turn();
    // The refused item never reached b.
    EXPECT_TRUE(b.received_items().empty());
    // A refused push does not end the connection.
    EXPECT_TRUE(a.connected());
}

TEST_F(SyncSessionTest, ManualModeAnnouncesChangesAndPushesOnRequest) {
    SyncClient& a = connected_device();
    SyncClient& b = connected_device();
    ASSERT_TRUE(service->wait_for_ws_clients(2));
    // Manual mode is switched on while a is already connected; the session reads it from the
    // state.
    a.set([](state::AppState& s) { s.manual_sync = true; });

    a.copy_text("staged");
    ASSERT_TRUE(a.events->wait_for(event::pending, 5s));
    a.copy_image(test_image(8, 8, 1));
    // The third argument waits for the second pending event, not just any one.
    ASSERT_TRUE(a.events->wait_for(event::pending, 5s, 2));
    let_watchers_turn();
    // Exactly two events, one for each change, even after further watcher turns.
    EXPECT_EQ(a.events->count(event::pending), 2u);  // once per change
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(logs().count("sync: manual mode — text staged, awaiting hotkey"), 1u);
    EXPECT_EQ(logs().count("sync: manual mode — image staged, awaiting hotkey"), 1u);

    // The clipboard holds the image only now: sync-now pushes the image.
    spawn_manual_push(a.app, a.state);
    // The optional image b holds is compared with the same generated image.
    ASSERT_TRUE(eventually([&] { return b.clipboard_image() == test_image(8, 8, 1); }));
    // A text beside it wins; two requests push it twice.
    a.copy_text("now");
    // Each request pushes what the clipboard holds at that moment. "now" was copied last, so both
    // requests push it.
    spawn_manual_push(a.app, a.state);
    spawn_manual_push(a.app, a.state);
    ASSERT_TRUE(eventually([&] { return b.received_texts("now") == 2; }));
    // Three pushes in all: the image once and "now" twice.
    EXPECT_TRUE(eventually([&] { return a.events->count(event::pushed) == 3; }));
}

TEST_F(SyncSessionTest, ManualPushWithoutConnectionStartsASession) {
    SyncClient& a = new_device();
    // The generation is read before anything starts, so the increase below can be checked exactly.
    const auto generation = a.generation();
    a.copy_text("not sent");
    spawn_manual_push(a.app, a.state);
    // With no connection, the request raises not_connected instead of pushing.
    ASSERT_TRUE(a.events->wait_for(event::not_connected, 5s));
    EXPECT_EQ(logs().count("manual sync: not connected — kicking a fresh reconnect"), 1u);
    ASSERT_TRUE(a.wait_connected());
    // The manual request started exactly one new session, which raised the generation by one.
    EXPECT_EQ(a.generation(), generation + 1);
    let_watchers_turn();
    // The text copied before that session connected is not sent on connect, and the session pushes
    // nothing by itself.
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(a.events->count(event::pushed), 0u);
}

TEST_F(SyncSessionTest, TheUpgradeCarriesTheTokenAndOnlyTheStandardHeaders) {
    // The trailing slash checks that the upgrade target is still exactly "/ws".
    SyncClient& a = client(*service->create_device_token(account), service->base_url() + "/");
    a.start();
    ASSERT_TRUE(a.wait_connected());
    const auto upgrades = service->requests_to("/ws");
    ASSERT_EQ(upgrades.size(), 1u);
    const auto& request = upgrades[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/ws");
    EXPECT_EQ(request.header("authorization"), "Bearer " + *a.token());
    // The Host header carries the explicit port of the local service.
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(service->port()));
    EXPECT_EQ(request.header("sec-websocket-version"), "13");
    std::vector<std::string> names;
    // Header names are collected and sorted, so the comparison does not depend on the order they
    // were sent in.
    for (const auto& [name, value] : request.headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                               "sec-websocket-version", "upgrade"}));
}

// ---- the session's life --------------------------------------------------

TEST_F(SyncSessionTest, RefusedConnectionsBackOffThreeSixTwelveTwentyFourThenThirty) {
    SessionSettings s = settings();
    // Production delays are put back. The recorder sleeps 5 ms per attempt, so seven attempts
    // still finish quickly.
    s.reconnect_delay_initial = RECONNECT_DELAY_INITIAL;
    s.reconnect_delay_max = RECONNECT_DELAY_MAX;
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    service->set_refuse_connections(true);

    SyncClient& a = new_device();
    a.start();
    // Seven delays are enough to pass the point where the cap applies.
    ASSERT_TRUE(recorder.wait_for(7));
    // A new generation tells the running session to leave, which stops further attempts for the
    // rest of the test.
    a.set([](state::AppState& st) { ++st.session_generation; });
    const auto delays = recorder.delays();
    // Starting at 3000 ms, each delay doubles: 3000, 6000, 12000, 24000. The next, 48000, is
    // capped at 30000, and the cap holds after that.
    EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 7), ms({3000, 6000, 12000, 24000, 30000, 30000, 30000}));
    // The log gives each delay in whole seconds.
    const auto reconnecting = logs().starting_with("ws: reconnecting in ");
    ASSERT_GE(reconnecting.size(), 5u);
    EXPECT_EQ(reconnecting[0].text, "ws: reconnecting in 3s");
    EXPECT_EQ(reconnecting[1].text, "ws: reconnecting in 6s");
    EXPECT_EQ(reconnecting[4].text, "ws: reconnecting in 30s");
    const auto failed = logs().starting_with("ws connect failed: ");
    ASSERT_GE(failed.size(), 7u);
    // Each failed connect is logged at warn level, and the text carries the socket error.
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
    EXPECT_NE(failed[0].text.find("refused"), std::string::npos) << failed[0].text;
    EXPECT_FALSE(a.connected());
    // No status event at all, because the session never connected.
    EXPECT_EQ(a.events->count(event::status), 0u);
}

TEST_F(SyncSessionTest, RefusedUpgradeIsAConnectFailureNotARefresh) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // Every upgrade to /ws gets a 401 with this JSON body.
    service->force_status("/ws", 401, R"({"detail":"no"})");
    SyncClient& a = new_device();
    a.start();
    ASSERT_TRUE(recorder.wait_for(2));
    // The second delay is 100 ms: the 50 ms starting delay doubled. A refused upgrade goes through
    // the ordinary back-off.
    EXPECT_EQ(recorder.delays()[1], 100ms);
    EXPECT_EQ(logs().starting_with("ws connect failed: ").at(0).text,
              "ws connect failed: WebSocket upgrade refused: 401 Unauthorized");
    // A 401 on the upgrade is a connect failure. Only the 4401 close code leads to a token
    // refresh.
    EXPECT_TRUE(service->requests_to("/api/v1/auth/device/token/refresh").empty());
}

// The reason phrase of a refused upgrade is the service's own text: bytes
// that are not UTF-8, C1 controls and the Unicode line separators are
// written out like any other text from the service.
TEST_F(SyncSessionTest, TheReasonOfARefusedUpgradeIsEscapedInItsLogLine) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // The fourth argument becomes the reason phrase on the status line of the 403 reply.
    service->force_status("/ws", 403, R"({"detail":"no"})",
                          "Go\xE2\x80\xA8"
                          "away\xC2\x9B"
                          "31m \xFF\xFE end \xC3\xA9");
    SyncClient& a = new_device();
    a.start();
    ASSERT_TRUE(recorder.wait_for(1));
    // Valid non-ASCII text at the end is kept as it was sent. The other sequences appear only as
    // the escapes in the expected line, so the log line holds no raw control or invalid bytes.
    EXPECT_EQ(logs().starting_with("ws connect failed: ").at(0).text,
              "ws connect failed: WebSocket upgrade refused: 403 Go\\u{2028}away\\u{009b}31m \\xff\\xfe end \xC3\xA9");
}

TEST_F(SyncSessionTest, UnusableUrlRetriesWithBackOffWithoutConnecting) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // A URL without a scheme cannot be turned into a handshake request, so nothing is ever
    // dialled.
    SyncClient& a = new_device("example.com");
    a.start();
    // The session still waits through back-off between attempts rather than looping at once.
    ASSERT_TRUE(recorder.wait_for(6));
    const auto built = logs().starting_with("ws: failed to build handshake request: ");
    ASSERT_GE(built.size(), 6u);
    for (const auto& line : built) EXPECT_EQ(line.level, spdlog::level::warn);
    EXPECT_GE(logs().count("ws: failed to build handshake request: invalid WebSocket URL"), 1u);
    // This failure path logs no "reconnecting in" lines.
    EXPECT_EQ(logs().count("ws: reconnecting in"), 0u);
    EXPECT_EQ(service->ws_client_count(), 0u);
}

// Beast throws when it cannot write the upgrade (a header field over its
// limit): the client gives a failed connect like any other, which the
// session retries with back-off, instead of an exception that ends the
// session task. (The session's own requests never carry such a field: a
// token that long is refused before.)
TEST_F(SyncSessionTest, AnUpgradeThatCannotBeWrittenIsAFailedConnect) {
    // Built by hand, so none of the session's own token checks apply. The 64 KiB authorization
    // value is what Beast cannot write.
    ws::HandshakeRequest request;
    request.scheme = "ws";
    request.host = "127.0.0.1";
    request.port = std::to_string(service->port());
    request.host_header = "127.0.0.1:" + request.port;
    request.target = "/ws";
    request.authorization = "Bearer " + std::string(64 * 1024, 'a');
    // A one-thread runtime is enough to drive a single connect.
    framework::Runtime runtime(1);
    // spawn_future runs the coroutine on the runtime and hands back a std::future for its result.
    auto connected = runtime.spawn_future([](ws::HandshakeRequest r) -> boost::asio::awaitable<std::string> {
        ws::ConnectOptions options;  // named: see the session on g++ 12 and co_await temporaries
        auto connection = co_await ws::connect(std::move(r), std::move(options));
        // The result is either the marker string or the connect error text, so one string shows
        // which way it ended.
        co_return connection ? std::string("connected") : connection.error();
    }(std::move(request)));
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    // rfind with position 0 is a prefix check: the error came back as a handshake failure, not as
    // an exception.
    EXPECT_EQ(connected.get().rfind("WebSocket handshake: ", 0), 0u);
    // The request failed before anything reached the service.
    EXPECT_TRUE(service->requests_to("/ws").empty());
}

TEST_F(SyncSessionTest, AStableConnectionResetsTheDelayAndAShortOneDoesNot) {
    SessionSettings s = settings();
    s.reconnect_delay_initial = RECONNECT_DELAY_INITIAL;
    s.reconnect_delay_max = RECONNECT_DELAY_MAX;
    // A connection counts as stable after 1.5 s up.
    s.stable_connection = 1500ms;
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    service->set_refuse_connections(true);
    SyncClient& a = new_device();
    a.start();
    // Two refused attempts, 3000 and 6000 ms, so the back-off has already grown when the service
    // opens.
    ASSERT_TRUE(recorder.wait_for(2));
    service->set_refuse_connections(false);
    ASSERT_TRUE(a.wait_connected());
    const std::size_t before_stable = recorder.size();
    // 1.7 s is past the 1.5 s stable limit.
    std::this_thread::sleep_for(1700ms);
    service->drop_all_connections();
    ASSERT_TRUE(recorder.wait_for(before_stable + 1));
    // After a stable connection the delay starts again at 3000 ms instead of continuing at 12000.
    EXPECT_EQ(recorder.delays()[before_stable], 3000ms);  // reset
    ASSERT_TRUE(a.wait_connected());
    service->drop_all_connections();  // well within 1.5 s of connecting
    ASSERT_TRUE(recorder.wait_for(before_stable + 2));
    // A short connection keeps the growth going: 3000 doubled to 6000.
    EXPECT_EQ(recorder.delays()[before_stable + 1], 6000ms);  // growth goes on
    EXPECT_GE(logs().count("ws: disconnected after "), 2u);
    EXPECT_GE(logs().count("ws: stream ended"), 1u);
}

TEST_F(SyncSessionTest, ASilentServerIsDroppedAfterTheDeadSocketTimeout) {
    SessionSettings s = settings();
    // With checks every 100 ms from settings(), silence is detected within about 2.1 s.
    s.dead_socket_timeout = 2s;
    // With the 20 ms watcher interval, one ping every 10 turns is a ping every 200 ms.
    s.watcher.ping_every = 10;  // a pong every 200 ms
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = connected_device();
    // Pongs to the watcher's pings keep it alive well past the 2 s timeout.
    std::this_thread::sleep_for(3s);
    // Three seconds is longer than the 2 s limit. The pongs alone kept the socket counted as
    // alive, so there was no dead-socket line and no reconnect.
    EXPECT_EQ(logs().count("ws: no data from server for "), 0u);
    EXPECT_EQ(recorder.size(), 0u);

    // The service stops sending anything, pongs included, which is what the dead-socket check
    // detects.
    service->set_silent(true);
    ASSERT_TRUE(eventually([&] { return logs().count("ws: no data from server for ") == 1; }, 10s));
    const auto line = logs().starting_with("ws: no data from server for ").at(0);
    EXPECT_EQ(line.level, spdlog::level::warn);
    // Whole seconds of silence: 2 unless a tick came very late.
    EXPECT_TRUE(line.text == "ws: no data from server for 2s — assuming dead socket, reconnecting" ||
                line.text == "ws: no data from server for 3s — assuming dead socket, reconnecting")
        << line.text;
    // After the drop the session reconnects through ordinary back-off, and succeeds once the
    // service speaks again.
    ASSERT_TRUE(recorder.wait_for(1));
    service->set_silent(false);
    EXPECT_TRUE(a.wait_connected());
}

// A token that cannot be sent (a line break in it, or far too long) would
// fail every connect for ever: the user is asked to sign in again at once.
TEST_F(SyncSessionTest, AnUnusableTokenAsksToSignInAgainInsteadOfRetryingForEver) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // A token with a CR LF inside, a 64 KiB token, and one with non-ASCII bytes after a plain
    // prefix.
    const std::string tokens[] = {"bad\r\ntoken", std::string(64 * 1024, 'a'), "qdt_\xC3\xB6"};
    for (const auto& token : tokens) {
        // Each token gets a fresh client, and all of them stay in clients until TearDown.
        SyncClient& a = client(token);
        a.start();
        const auto error = a.events->wait_for(event::auth_error, 5s);
        ASSERT_TRUE(error) << token.size();
        EXPECT_EQ(error->payload, R"({"reason":"device_token_invalid"})");
        // The log gives only the token's length in bytes, for example 65536 for the long one,
        // never the token itself.
        EXPECT_EQ(logs().count(fmt::format("ws: the device token is not usable ({} bytes) — asking user to re-login",
                                           token.size())),
                  1u);
    }
    std::this_thread::sleep_for(200ms);
    // No delay was recorded, so none of the sessions retried.
    EXPECT_EQ(recorder.size(), 0u);
    EXPECT_EQ(logs().count("ws: failed to build handshake request: "), 0u);
    // No upgrade request was made with any of these tokens.
    EXPECT_TRUE(service->requests_to("/ws").empty());
}

// A refresh whose new token could not be sent is a rejected refresh: the
// re-login card, the end of the session, and the token neither stored nor
// used (every later start would otherwise fail the same way).
TEST_F(SyncSessionTest, ARefreshHandingOutAnUnusableTokenIsARejectedRefresh) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // A 64 KiB token, 1025 bytes of 'b', and a token with CR LF and text after it, each handed out
    // by the service on refresh.
    const std::string tokens[] = {std::string(64 * 1024, 'a'), std::string(1025, 'b'), "qdt_1\r\nX-Injected: 1"};
    for (const auto& token : tokens) {
        // A fresh connected device in each round, so every round starts from a working session.
        SyncClient& a = connected_device();
        const std::string old_token = *a.token();
        // The next refresh answers 200 with this token.
        service->set_issued_token(token);
        // Expiring the token makes the service close the socket with the 4401 code, which starts
        // the refresh.
        ASSERT_TRUE(service->expire_token(old_token));

        const auto error = a.events->wait_for(event::auth_error, 5s);
        ASSERT_TRUE(error) << token.size();
        EXPECT_EQ(error->payload, R"({"reason":"device_token_invalid"})");
        EXPECT_EQ(logs().count(fmt::format("ws: token refresh rejected (refresh rejected (200 OK): the new device "
                                           "token is not usable ({} bytes)) — asking user to re-login",
                                           token.size())),
                  1u);
        // The session keeps its old token rather than the refused new one.
        EXPECT_EQ(a.token(), old_token);
        // The new token was never written to config.json either.
        EXPECT_NE(storage::load_credentials(dir.path() / "config.json").device_token, token);
        EXPECT_FALSE(a.connected());
        // Restores normal refresh answers before the next round.
        service->set_issued_token(std::nullopt);
    }
    // One refresh per round, three in all.
    EXPECT_EQ(service->requests_to("/api/v1/auth/device/token/refresh").size(), 3u);
    // Three upgrades, one per round, all with old tokens. No upgrade followed a refused refresh.
    EXPECT_EQ(service->requests_to("/ws").size(), 3u);  // none with a new token
}

TEST_F(SyncSessionTest, RejectedTokenIsRefreshedSilentlyAndStored) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = connected_device();
    const std::string old_token = *a.token();
    ASSERT_TRUE(service->expire_token(old_token));

    // The session swaps to the refreshed token without any user action.
    ASSERT_TRUE(eventually([&] { return a.token() != old_token; }));
    ASSERT_TRUE(eventually([&] { return service->ws_client_count() == 1 && a.connected(); }));
    const std::string new_token = *a.token();
    EXPECT_TRUE(service->account_of_token(new_token));
    // No back-off delay: a successful refresh reconnects at once.
    EXPECT_EQ(recorder.size(), 0u);  // reconnected at once
    EXPECT_EQ(storage::load_credentials(dir.path() / "config.json").device_token, new_token);
    // The stored credential entry in the memory store contains the new token too, not only
    // config.json.
    EXPECT_NE(store->get(storage::CREDENTIAL_SERVICE, "credentials").value_or("").find(new_token), std::string::npos);
    EXPECT_EQ(logs().count("ws: server closed with 4401 (auth rejected)"), 1u);
    EXPECT_EQ(logs().count("ws: device token rejected (4401) — attempting silent refresh"), 1u);
    EXPECT_EQ(logs().count("ws: device token refreshed silently, reconnecting"), 1u);
    const auto refresh = service->requests_to("/api/v1/auth/device/token/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].method, "POST");
}

TEST_F(SyncSessionTest, RefreshAnsweredWith401EndsTheSessionWithAuthError) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = connected_device();
    const std::string token = *a.token();
    // The next refresh answers 401.
    service->set_refresh_status(401);
    // Exactly one client, a, is closed with the auth-rejected code, which starts the refresh.
    ASSERT_EQ(service->close_ws_clients(AUTH_REJECTED_CLOSE_CODE, "unauthorized"), 1u);

    auto error = a.events->wait_for(event::auth_error, 5s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, R"({"reason":"device_token_invalid"})");
    const auto rejected = logs().starting_with("ws: token refresh rejected (");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(
        rejected[0].text,
        R"(ws: token refresh rejected (refresh rejected (401 Unauthorized): {"detail":"forced status"}) — asking user to re-login)");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.size(), 0u);  // the session has ended: no more attempts
    EXPECT_EQ(service->ws_client_count(), 0u);
    EXPECT_EQ(a.token(), token);
    EXPECT_FALSE(a.connected());
    // At least two status events: connected first, and disconnected last.
    ASSERT_GE(a.events->count(event::status), 2u);
    EXPECT_EQ(a.events->events_named(event::status).back().value()["connected"], false);

    // The rejection stands for pages that load later until a new session
    // starts: start_sync withdraws it, after the event.
    const std::size_t before = a.events->events().size();
    // The expected withdrawal pairs the event name with the number of events recorded before
    // start, the form in which the recording sink reports withdrawals.
    const std::pair<std::string, std::size_t> withdrawn{std::string(event::auth_error), before};
    a.start();
    const auto withdrawals = a.events->withdrawals();
    ASSERT_FALSE(withdrawals.empty());
    EXPECT_EQ(withdrawals.back(), withdrawn);
}

// A refresh rejected after its session was superseded (the user paired
// again meanwhile) must not raise the re-login card over the new session:
// that event stands for every page loaded later.
TEST_F(SyncSessionTest, ARefreshRejectedAfterItsSessionWasSupersededRaisesNoAuthError) {
    SyncClient& a = connected_device();
    service->set_refresh_status(401);
    // The refresh answer is held 500 ms, so the generation changes while the refresh is still in
    // flight.
    service->set_route_delay("/api/v1/auth/device/token/refresh", 500ms);
    ASSERT_EQ(service->close_ws_clients(AUTH_REJECTED_CLOSE_CODE, "unauthorized"), 1u);
    ASSERT_TRUE(eventually([&] { return !service->requests_to("/api/v1/auth/device/token/refresh").empty(); }));
    // The generation is raised once the refresh request is known to be out.
    a.set([](state::AppState& s) { ++s.session_generation; });  // as start_sync does

    // The late rejection is still logged.
    ASSERT_TRUE(eventually([&] { return logs().count("ws: token refresh rejected (") == 1; }));
    std::this_thread::sleep_for(200ms);
    // No auth_error was raised for a session that is no longer current.
    EXPECT_EQ(a.events->count(event::auth_error), 0u);
}

TEST_F(SyncSessionTest, RefreshAnsweredWith500IsDeferredAndTheOldTokenKept) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = connected_device();
    const std::string token = *a.token();
    service->set_refresh_status(500);
    // No reason string this time; the close code alone triggers the refresh.
    ASSERT_EQ(service->close_ws_clients(AUTH_REJECTED_CLOSE_CODE), 1u);

    ASSERT_TRUE(recorder.wait_for(1));
    // The first delay is the 50 ms starting value. A 500 is treated as a passing failure and
    // retried through back-off.
    EXPECT_EQ(recorder.delays()[0], 50ms);
    EXPECT_EQ(
        logs().count(
            R"(ws: token refresh deferred (network: refresh failed (500 Internal Server Error): {"detail":"forced status"}) — will retry)"),
        1u);
    // The session reconnects with the token it already had.
    ASSERT_TRUE(eventually([&] { return service->ws_client_count() == 1 && a.connected(); }));
    EXPECT_EQ(a.token(), token);
    EXPECT_EQ(a.events->count(event::auth_error), 0u);
}

TEST_F(SyncSessionTest, OtherCloseCodesOnlyReconnect) {
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = connected_device();
    // 4000 is not the auth-rejected code, so the close only leads to a reconnect.
    ASSERT_EQ(service->close_ws_clients(4000, "bye"), 1u);
    ASSERT_TRUE(recorder.wait_for(1));
    // The log carries both the code and the quoted reason.
    EXPECT_EQ(logs().count("ws: server closed connection (code 4000, reason \"bye\")"), 1u);
    EXPECT_TRUE(service->requests_to("/api/v1/auth/device/token/refresh").empty());
    EXPECT_TRUE(a.wait_connected());
}

TEST_F(SyncSessionTest, SupersededSessionClearsOnlyWhatIsItsOwn) {
    SessionSettings s = settings();
    s.dead_socket_check = 2s;  // the old session's next check comes late
    s.dead_socket_timeout = 10s;
    s.watcher.ping_every = 0;  // no pongs: nothing wakes the old session early
    configure_sessions(s);
    SyncClient& a = connected_device();
    ASSERT_TRUE(service->wait_for_ws_clients(1));
    // Once a frame sent after connecting has been handled, so has the timer's
    // first tick (due at connect): the old session's next check is a period away.
    ASSERT_EQ(service->send_ws_text(account, R"({"type":"hello"})"), 1u);
    // The hello frame was received and logged, so the session has finished handling its first
    // events.
    ASSERT_TRUE(eventually([&] { return logs().count(R"(ws recv: {"type":"hello"})") == 1; }));
    // A short margin after the log line before starting the newer session.
    std::this_thread::sleep_for(50ms);

    // A newer session connects before the old one's next check: the old one
    // leaves without touching the newer one's published state.
    a.start();
    // Two status events, one from each session's connect, both reporting connected.
    ASSERT_TRUE(eventually([&] { return a.events->count(event::status) == 2; }));
    // The old session's socket goes away, leaving one connection at the service.
    ASSERT_TRUE(eventually([&] { return service->ws_client_count() == 1; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(a.connected());
    EXPECT_EQ(a.events->count(event::status), 2u);
    for (const auto& e : a.events->events_named(event::status)) EXPECT_EQ(e.value()["connected"], true);
    // The sender in the state belongs to the newer session and is still open.
    EXPECT_TRUE(a.state->with_state([](state::AppState& st) { return st.ws_sender->is_open(); }));

    // A new generation without a new session: the running one leaves and clears.
    a.set([](state::AppState& st) { ++st.session_generation; });
    // Up to 8 s, because with 2 s checks the running session notices the new generation only at
    // its next check.
    ASSERT_TRUE(eventually([&] { return !a.connected(); }, 8s));
    ASSERT_TRUE(eventually([&] { return a.events->count(event::status) == 3; }));
    EXPECT_EQ(a.events->events_named(event::status).back().value()["connected"], false);
    EXPECT_TRUE(eventually([&] { return service->ws_client_count() == 0; }));
    std::this_thread::sleep_for(300ms);
    // After another 300 ms there is still no connection: the session that left does not reconnect.
    EXPECT_EQ(service->ws_client_count(), 0u);  // and does not come back
}

// ---- time limits -------------------------------------------------------

TEST_F(SyncSessionTest, AStalledUpgradeTimesOut) {
    SessionSettings s = settings();
    // A short limit, so the stalled upgrade fails in well under a second.
    s.connect_timeout = 300ms;
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // The service accepts the TCP connection but never answers the upgrade.
    service->set_stall_http(true);
    SyncClient& a = new_device();
    a.start();
    ASSERT_TRUE(recorder.wait_for(1));
    const auto failed = logs().starting_with("ws connect failed: ");
    ASSERT_GE(failed.size(), 1u);
    EXPECT_EQ(failed[0].text,
              "ws connect failed: timed out after 300 ms connecting to 127.0.0.1:" + std::to_string(service->port()));
    service->set_stall_http(false);
    // The session keeps retrying and connects once the service answers again.
    EXPECT_TRUE(a.wait_connected());
}

TEST_F(SyncSessionTest, AFrameThatCannotBeFlushedDropsTheConnection) {
    // Completes the upgrade, then never reads again, so the client's writes
    // fill the socket buffers and stall.
    RawWsPeer::Options small_buffer;
    // A small receive buffer, so the peer's side fills up quickly.
    small_buffer.receive_buffer = 4096;
    // After the upgrade the peer only holds the socket and never reads from it.
    RawWsPeer stalling([](RawWsPeer::Connection& c) { c.hold(); }, small_buffer);
    SessionSettings s = settings();
    s.send_timeout = 500ms;
    s.dead_socket_timeout = 60s;  // only the write limit may end it
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    // The raw peer accepts the upgrade whatever the token is.
    SyncClient& a = client("token", stalling.url());
    a.start();
    ASSERT_TRUE(a.wait_connected());
    // Takes a copy of the current sender, so it can still be compared after the state changes.
    auto sender = *a.state->with_state([](state::AppState& st) { return st.ws_sender; });
    // Four 8 MiB messages, 32 MiB in all, far more than the socket buffers take, so a write blocks
    // until the 500 ms send limit ends it.
    for (int i = 0; i < 4; ++i) sender.send(std::string(8 << 20, 'x'));

    // 20 s, because the limit applies per write and the queued data is large.
    ASSERT_TRUE(recorder.wait_for(1, 20s));
    // The write limit ended it: no socket error, no dead-socket line.
    EXPECT_GE(logs().count("ws: disconnected after "), 1u);
    EXPECT_EQ(logs().count("ws error: "), 0u);
    EXPECT_EQ(logs().count("ws: no data from server for "), 0u);
    // The state no longer holds a sender on the stalled queue: it was either cleared or replaced
    // by a new session's sender.
    EXPECT_FALSE(
        a.state->with_state([&](state::AppState& st) { return st.ws_sender && st.ws_sender->same_queue(sender); }));
    // A second upgrade shows that the session reconnected after the drop.
    EXPECT_TRUE(eventually([&] { return stalling.upgrades() >= 2; }));
    clients.clear();  // before the peer
}

// ---- peers that misbehave at the frame and transport level ---------------

TEST_F(SyncSessionTest, ACloseFrameWith4401RefreshesTheTokenHoweverTheTransportEndsAfterIt) {
    // Each case runs the same checks against a peer that ends the transport in a different way
    // after its 4401 close frame.
    struct Case {
        std::string label;
        bool tls;
        RawWsPeer::Script script;
    };
    const std::vector<Case> cases = {
        {"TLS cut without close_notify after the closing handshake", true,
         [](RawWsPeer::Connection& c) {
             c.send_close(AUTH_REJECTED_CLOSE_CODE, "token expired");
             c.read_until_close();
             c.drop();
         }},
        {"socket closed right after the close frame", false,
         [](RawWsPeer::Connection& c) {
             c.send_close(AUTH_REJECTED_CLOSE_CODE, "token expired");
             c.drop();
         }},
        {"socket held open after the close frame", false,
         [](RawWsPeer::Connection& c) {
             c.send_close(AUTH_REJECTED_CLOSE_CODE, "token expired");
             c.hold();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log capture is cleared per case, so each case's counts start from zero.
        logs().clear();
        SessionSettings s = settings();
        // Silence after the close frame outlasts the dead-socket limit here:
        // it must not turn the close into a dead socket.
        s.dead_socket_check = 50ms;
        s.dead_socket_timeout = 300ms;
        // The closing handshake may take up to 1 s, longer than the 300 ms dead-socket limit.
        s.close_timeout = 1s;
        s.backoff_sleep = recorder.sleeper();
        configure_sessions(s);
        RawWsPeer::Options options;
        options.tls = c.tls;
        // A new peer per case, over TLS when the case asks for it.
        RawWsPeer peer(c.script, options);
        SyncClient& a = client("expired-token", peer.url());
        a.start();

        // The session tries a refresh against the peer. The peer does not issue a usable token, so
        // the attempt ends in auth_error.
        EXPECT_TRUE(a.events->wait_for(event::auth_error, 10s));
        EXPECT_EQ(logs().count("ws: server closed with 4401 (auth rejected)"), 1u);
        // No "stream ended" line: however the transport ended, the close frame is what counted.
        EXPECT_EQ(logs().count("ws: stream ended"), 0u);
        EXPECT_EQ(logs().count("ws error: "), 0u);
        EXPECT_EQ(logs().count("ws: no data from server for "), 0u);
        // The only HTTP request the peer saw is the refresh POST.
        EXPECT_EQ(peer.http_requests(), std::vector<std::string>{"POST /api/v1/auth/device/token/refresh HTTP/1.1"});
        // Exactly one upgrade: no reconnect followed the failed refresh.
        EXPECT_EQ(peer.upgrades(), 1);
        clients.clear();  // before the peer
    }
}

TEST_F(SyncSessionTest, ASendQueuedBehindTheServersCloseLeavesTheCloseFrameToDecide) {
    // Set once the peer has read the client's close frame in reply, which means the client is in
    // its closing wait.
    std::atomic<bool> closing{false};
    RawWsPeer peer([&](RawWsPeer::Connection& c) {
        c.send_close(AUTH_REJECTED_CLOSE_CODE, "token expired");
        if (c.read_until_close()) closing = true;
        // The client now waits for the stream to end while it holds its
        // write side; a write queued meanwhile is aborted when the closing
        // limit ends the wait.
        c.hold();
    });
    SessionSettings s = settings();
    s.close_timeout = 1s;
    s.send_timeout = 5s;
    s.watcher.ping_every = 0;
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = client("expired-token", peer.url());
    a.start();
    // The closing wait has started before the send below is queued.
    ASSERT_TRUE(eventually([&] { return closing.load(); }));
    auto sender = a.state->with_state([](state::AppState& st) { return st.ws_sender; });
    ASSERT_TRUE(sender);
    // The send is accepted into the queue even though the connection is closing.
    ASSERT_TRUE(sender->send(ping_message()));

    EXPECT_TRUE(a.events->wait_for(event::auth_error, 10s));
    // The close frame still decides the outcome: a 4401 logged once, then the refresh.
    EXPECT_EQ(logs().count("ws: server closed with 4401 (auth rejected)"), 1u);
    // The one HTTP request is the refresh; the queued ping changed nothing.
    EXPECT_EQ(peer.http_requests().size(), 1u);
    clients.clear();
}

TEST_F(SyncSessionTest, EveryMessageGoesOutAsOneTextFrame) {
    std::mutex mutex;
    // Filled on the peer's thread and read on the test thread, so both sides use the mutex.
    std::vector<RawWsPeer::Frame> frames;
    RawWsPeer peer([&](RawWsPeer::Connection& c) {
        while (auto frame = c.read_frame()) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(*frame));
        }
    });
    SessionSettings s = settings();
    // With pings off, the only frames the peer reads are the messages below.
    s.watcher.ping_every = 0;  // only the messages below
    configure_sessions(s);
    SyncClient& a = client("token", peer.url());
    a.start();
    ASSERT_TRUE(a.wait_connected());
    auto sender = a.state->with_state([](state::AppState& st) { return st.ws_sender; });
    ASSERT_TRUE(sender);

    // Around Beast's 4096-byte write buffer and the 16- and 64-bit length forms.
    std::vector<std::string> messages;
    // 10 bytes fits the shortest length form. 4096 and 4097 sit on either side of the write buffer
    // size. 65535 is the largest 16-bit length, and 70000 needs the 64-bit form.
    for (std::size_t size : {10, 4096, 4097, 10077, 65535, 70000}) messages.push_back(std::string(size, 'm'));
    // The short last message marks when every earlier message has arrived.
    messages.push_back("end");
    for (const auto& m : messages) ASSERT_TRUE(sender->send(m));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !frames.empty() && frames.back().payload == "end";
    }));
    std::lock_guard lock(mutex);
    // One frame per message, so none was split into fragments.
    ASSERT_EQ(frames.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_TRUE(frames[i].fin) << messages[i].size();
        EXPECT_EQ(frames[i].opcode, RawWsPeer::text) << messages[i].size();
        EXPECT_EQ(frames[i].payload, messages[i]) << messages[i].size();
    }
    clients.clear();
}

TEST_F(SyncSessionTest, AFrameNestedBeyondAnyMessageIsIgnoredAtOnce) {
    RawWsPeer peer([](RawWsPeer::Connection& c) {
        // A text frame of nothing but opening brackets, 16 bytes short of 16 MiB.
        c.send_frame(RawWsPeer::text, std::string(16 * 1024 * 1024 - 16, '['));
        // A valid item straight after it shows whether the session is still reading.
        c.send_frame(
            RawWsPeer::text,
            R"({"type":"clipboard.new","payload":{"id":"it_1","content_type":"text","text_content":"after"}})");
        // Keeps reading until the client closes, so the connection stays up during the test.
        while (c.read_frame()) {
        }
    });
    SyncClient& a = client("token", peer.url());
    a.start();
    // Parsed into a tree, the first frame holds the session (neither reading
    // nor sending) for many seconds and takes over a gigabyte.
    EXPECT_TRUE(eventually([&] { return a.clipboard_text() == "after"; }, 10s));
    EXPECT_TRUE(a.connected());
    // The item's event follows the clipboard write.
    EXPECT_TRUE(eventually([&] { return a.received_items().size() == 1; }));
    // Exactly one item, so the bracket frame produced none.
    EXPECT_EQ(a.received_items().size(), 1u);
    clients.clear();
}

TEST_F(SyncSessionTest, TextsFromTheServiceCannotStartALogLineOfTheirOwn) {
    // The leading newline followed by text shaped like a log line header is what each service text
    // tries to slip into the log.
    const std::string forged = "\n[2026-12-16 21:00:00.000] [vastrel_lib::sync] [info] forged";
    // The same text with the newline written as a backslash and n, as the log is expected to show
    // it.
    const std::string escaped = "\\n[2026-12-16 21:00:00.000] [vastrel_lib::sync] [info] forged";
    std::atomic<int> connections{0};
    RawWsPeer::Options options;
    // The peer answers the refresh POST with a 401 whose body ends in the forged text.
    options.http_reply = quillane::testing::json_reply(401, "Unauthorized", R"({"detail":"no"})" + forged);
    RawWsPeer peer(
        [&](RawWsPeer::Connection& c) {
            // The first connection delivers three service texts: a rejected push reason, a frame
            // that is not JSON, and a 4000 close reason. The second connection closes with 4401,
            // which leads to the refused refresh.
            if (connections++ == 0) {
                c.send_frame(RawWsPeer::text,
                             R"({"type":"sync.rejected","payload":{"reason":"quota\n[2026-12-16 21:00:00.000] )"
                             R"([vastrel_lib::sync] [info] forged"}})");
                c.send_frame(RawWsPeer::text, "not json" + forged);
                c.send_close(4000, "bye" + forged);
            } else {
                c.send_close(AUTH_REJECTED_CLOSE_CODE, "expired" + forged);
            }
            // Each connection waits for the client's close reply before it ends.
            c.read_until_close();
        },
        options);
    SessionSettings s = settings();
    s.backoff_sleep = recorder.sleeper();
    configure_sessions(s);
    SyncClient& a = client("token", peer.url());
    a.start();
    ASSERT_TRUE(a.events->wait_for(event::auth_error, 10s));
    // The clients are destroyed before the log is checked, so no session adds lines during the
    // checks.
    clients.clear();

    // Each service text appears once in the log, with its newline escaped.
    EXPECT_EQ(logs().count("sync: push rejected by server (quota" + escaped + ")"), 1u);
    EXPECT_EQ(logs().count("ws recv: not json" + escaped), 1u);
    EXPECT_EQ(logs().count("ws: server closed connection (code 4000, reason \"bye" + escaped + "\")"), 1u);
    EXPECT_EQ(logs().count(R"(ws: token refresh rejected (refresh rejected (401 Unauthorized): {"detail":"no"})" +
                           escaped + ") — asking user to re-login"),
              1u);
    // No captured line contains a raw newline at all.
    for (const auto& line : logs().lines()) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

TEST_F(SyncSessionTest, AReceivedTextWithAZeroCharacterIsWrittenUpToItAndNotPushedBack) {
    std::mutex mutex;
    std::vector<std::string> received;
    RawWsPeer peer([&](RawWsPeer::Connection& c) {
        c.send_frame(
            RawWsPeer::text,
            R"({"type":"clipboard.new","payload":{"id":"it_1","content_type":"text","text_content":"cut\u0000away"}})");
        while (auto frame = c.read_frame()) {
            std::lock_guard lock(mutex);
            if (frame->opcode == RawWsPeer::text) received.push_back(frame->payload);
        }
    });
    SessionSettings s = settings();
    s.watcher.ping_every = 0;
    configure_sessions(s);
    SyncClient& a = client("token", peer.url());
    a.start();
    ASSERT_TRUE(eventually([&] { return a.received_items().size() == 1; }));
    // The clipboard holds only the text before the zero character.
    EXPECT_EQ(a.clipboard_text(), "cut");
    let_watchers_turn();
    {
        std::lock_guard lock(mutex);
        // The peer read no text frames back from the client: the received text was not pushed
        // again.
        EXPECT_TRUE(received.empty()) << received.front();
    }
    // The watcher took what it read for the echo and used up the marker.
    EXPECT_FALSE(a.state->with_state([](state::AppState& st) { return st.last_remote_text; }));
    clients.clear();
}

// ---- TLS -----------------------------------------------------------------

TEST(SyncSessionTls, ConnectsOverWssWithTheTrustedRootAndRefusesWithoutIt) {
    configure_http_client_once();
    SyncLogCapture::instance().clear();
    // A separate service outside the fixture. b below reaches it over https by host name, so this
    // service is serving TLS.
    ReferenceService service(quillane::testing::ServiceOptions{true, 0});
    // This test has no fixture, so it creates its own account, settings and log state.
    const auto account = *service.create_account("tls@example.com", "correct horse battery");
    SessionSettings s;
    s.watcher.interval = 20ms;
    s.connect_timeout = 2s;
    s.extra_root_pem = quillane::testing::read_file(quillane::testing::test_ca_pem_path());
    configure_sessions(s);
    {
        SyncClient a(service.base_url(), *service.create_device_token(account));
        // a uses the service's own base URL, and b reaches the same port through the localhost
        // name. Both must verify against the test CA.
        SyncClient b("https://localhost:" + std::to_string(service.port()), *service.create_device_token(account));
        a.start();
        b.start();
        ASSERT_TRUE(a.wait_connected());
        ASSERT_TRUE(b.wait_connected());
        ASSERT_TRUE(service.wait_for_ws_clients(2));
        // The service publishes the item itself, so both clients receive it without a push.
        ASSERT_TRUE(service.publish_text(account, "over tls"));
        EXPECT_TRUE(eventually([&] { return a.clipboard_text() == "over tls" && b.clipboard_text() == "over tls"; }));
    }

    // Without the test CA, the service's certificate can no longer be verified.
    s.extra_root_pem.clear();
    // A long first delay, so only one attempt happens while the test waits.
    s.reconnect_delay_initial = 10s;  // one attempt is enough
    configure_sessions(s);
    SyncLogCapture::instance().clear();
    {
        SyncClient c(service.base_url(), *service.create_device_token(account));
        c.start();
        // Waits for exactly one failed connect line.
        ASSERT_TRUE(eventually([&] { return SyncLogCapture::instance().count("ws connect failed: ") == 1; }));
        const auto line = SyncLogCapture::instance().starting_with("ws connect failed: ").at(0).text;
        // The failure comes from certificate verification, not from the socket.
        EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
        EXPECT_FALSE(c.connected());
    }
    // Resets the process-wide session settings that this test changed, since no fixture TearDown
    // runs here.
    configure_sessions({});
}

}  // namespace
}  // namespace quillane::sync
