#include "commands/local_commands.hpp"

#include <atomic>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/browser_url.hpp"
#include "core/clipboard.hpp"
#include "core/config.hpp"
#include "core/hotkeys.hpp"
#include "core/server_url.hpp"
#include "sync/crypto.hpp"

namespace quillane::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr std::string_view service = storage::CREDENTIAL_SERVICE;

class LocalCommands : public CommandTest {
protected:
    std::uint64_t generation() {
        return state->with_state([](state::AppState& s) { return s.session_generation; });
    }
    void pair(std::string token = "device-token") {
        state->with_state([&](state::AppState& s) { s.device_token = token; });
    }
    // A config path whose folder cannot exist: its parent is a regular file.
    void make_config_unwritable() {
        const auto blocker = dir.path() / "blocker";
        { std::ofstream(blocker) << "not a folder"; }
        state->with_state([&](state::AppState& s) { s.config_path = blocker / "config.json"; });
    }
    std::optional<std::string> stored_credentials() const { return store->get(service, "credentials"); }
};

// ---- state commands -------------------------------------------------------

TEST_F(LocalCommands, GetStatusReportsAllSixFieldsInTheirOrder) {
    expect_ok(call("get_status"),
              R"({"paired":false,"connected":false,"server_url":"https://sync.example","has_passphrase":false,)"
              R"("manual_sync":false,"autostart":false})");
    state->with_state([](state::AppState& s) {
        s.device_token = "t";
        s.connected = true;
        s.server_url = "http://127.0.0.1:8080/\"q\"";
        s.sync_key = state::Key32{};
        s.manual_sync = true;
        s.autostart = true;
    });
    expect_ok(call("get_status"),
              R"({"paired":true,"connected":true,"server_url":"http://127.0.0.1:8080/\"q\"","has_passphrase":true,)"
              R"("manual_sync":true,"autostart":true})");
}

TEST_F(LocalCommands, RecentItemsAreListedNewestFirst) {
    expect_ok(call("recent_items"), "[]");
    state->with_state([](state::AppState& s) {
        s.recent_history.push_front({"1", "text", "older", {}, {}, "2024-01-01"});
        s.recent_history.push_front({"local-2-0", "image", {}, "blob", "p", {}});
    });
    expect_ok(call("recent_items"),
              R"([{"id":"local-2-0","content_type":"image","text_content":null,"blob_key":"blob","preview":"p",)"
              R"("created_at":null},{"id":"1","content_type":"text","text_content":"older","blob_key":null,)"
              R"("preview":null,"created_at":"2024-01-01"}])");
}

TEST_F(LocalCommands, ThePendingLoginCodeIsHandedOutOnce) {
    state->with_state([](state::AppState& s) { state::begin_sign_in(s, state::SignInClock::now()); });
    expect_ok(call("take_pending_auth_code"), "null");
    state->with_state([](state::AppState& s) { s.pending_auth_code = "A1B2"; });
    expect_ok(call("take_pending_auth_code"), "\"A1B2\"");
    expect_ok(call("take_pending_auth_code"), "null");
}

TEST_F(LocalCommands, ThePendingLoginCodeIsHandedOutOnlyWithinTheBrowserSignIn) {
    const auto started = state::SignInClock::now();
    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> since_start;  // nothing: no sign-in was started
        bool handed_out;
    };
    const Case cases[] = {
        {"no sign-in", std::nullopt, false},
        {"at once", 0s, true},
        {"at the end of the window", state::SIGN_IN_WINDOW, true},
        {"after the window", state::SIGN_IN_WINDOW + 1s, false},
        {"an hour later", 3600s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->with_state([&](state::AppState& s) {
            s.sign_in_started.reset();
            if (c.since_start) state::begin_sign_in(s, started);
            s.pending_auth_code = "C0DE";
        });
        const auto now = started + c.since_start.value_or(0s);
        EXPECT_EQ(commands::take_pending_auth_code(*state, now),
                  c.handed_out ? std::optional<std::string>("C0DE") : std::nullopt);
        // Taken either way: a code that is not handed out is not kept for later.
        EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.pending_auth_code; }));
    }
}

TEST_F(LocalCommands, UnpairEndsThePairingKeepsThePassphraseAndCanBeRepeated) {
    store->put(service, "credentials", R"({"device_token":"tok","sync_passphrase":"pw"})");
    auto [sender, receiver] = framework::outgoing_queue(runtime->executor());
    state->with_state([&](state::AppState& s) {
        s.device_token = "tok";
        s.connected = true;
        s.ws_sender = sender;
        s.sync_key = sync::derive_key("pw");
        s.manual_sync = true;
        s.pending_auth_code = "code";
        s.last_remote_text = "echo";
        s.recent_history.push_front({"1", "text", "x", {}, {}, {}});
        s.session_generation = 3;
    });

    for (std::uint64_t expected : {4u, 5u}) {
        expect_ok(call("unpair"), "null");
        state->with_state([&](state::AppState& s) {
            EXPECT_EQ(s.session_generation, expected);
            EXPECT_FALSE(s.device_token || s.ws_sender || s.connected);
            EXPECT_TRUE(s.recent_history.empty());
            EXPECT_TRUE(s.sync_key && s.manual_sync);
            EXPECT_EQ(s.pending_auth_code, "code");
            EXPECT_EQ(s.last_remote_text, "echo");
            EXPECT_EQ(s.server_url, "https://sync.example");
        });
        EXPECT_EQ(stored_credentials(), R"({"device_token":null,"sync_passphrase":"pw"})");
    }
    // What stood for the ended pairing's sessions is gone for pages made
    // later: the card of its rejected token and the banner of its items.
    using Withdrawn = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(events->epoch_withdrawals(), (Withdrawn{{"sync://auth-error", 4},
                                                      {"sync://e2e-mismatch", 4},
                                                      {"sync://auth-error", 5},
                                                      {"sync://e2e-mismatch", 5}}));
    const Value status = json::parse_text(call("get_status").text).value();
    EXPECT_EQ(status["paired"], false);
    EXPECT_EQ(status["has_passphrase"], true);
}

TEST_F(LocalCommands, UnpairReportsACredentialWriteFailureButStaysUnpaired) {
    pair();
    store->fail_writes(true);
    const auto reply = call("unpair");
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.text.empty());
    state->with_state([](state::AppState& s) {
        EXPECT_FALSE(s.device_token);
        EXPECT_EQ(s.session_generation, 1u);
    });
}

TEST_F(LocalCommands, UnpairWhileTheStoreCannotBeReadWritesNothing) {
    const std::string stored = R"({"device_token":"tok","sync_passphrase":"pw"})";
    store->put(service, "credentials", stored);
    pair("tok");
    store->fail_reads(true);
    expect_error(call("unpair"), "credential store read failed: store unavailable");
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.device_token.has_value(); }));
    EXPECT_EQ(stored_credentials(), stored) << "the passphrase must not be written over with null";
    EXPECT_EQ(store->writes(), 0);

    store->fail_reads(false);
    expect_ok(call("unpair"), "null");
    EXPECT_EQ(stored_credentials(), R"({"device_token":null,"sync_passphrase":"pw"})");
}

// ---- set_server_url -------------------------------------------------------

struct UrlCase {
    std::string given;
    std::string stored;
};

TEST_F(LocalCommands, SetServerUrlTrimsUpgradesRemoteHttpAndSaves) {
    const std::vector<UrlCase> cases = {
        {"  https://sync.example.com//  ", "https://sync.example.com"},
        {"\u00a0https://a.example/base/\u3000\n", "https://a.example/base"},
        {"https://a.example/x/", "https://a.example/x"},
        {"///", ""},
        {" \t ", ""},
        {"not a url", "not a url"},
        // Remote http becomes https: the device token must not travel in clear.
        {"http://sync.example.com/base", "https://sync.example.com/base"},
        {"HTTP://sync.example.com", "https://sync.example.com"},
        {"http://remote.example/?next=http://localhost", "https://remote.example/?next=http://localhost"},
        {"http://remote.example/localhost", "https://remote.example/localhost"},
        {"http://localhost.evil.example", "https://localhost.evil.example"},
        {"http://127.0.0.1.evil.example:80", "https://127.0.0.1.evil.example:80"},
        {"http://10.0.0.5:8080", "https://10.0.0.5:8080"},
        {"http://[::1]:8080", "https://[::1]:8080"},  // only the two names below count as this machine
        {"http://:8080", "https://:8080"},            // no host: not local
        {"http://localhost:99999", "https://localhost:99999"},
        // This machine keeps http.
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://LocalHost", "http://LocalHost"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://user:pw@localhost:3000/api", "http://user:pw@localhost:3000/api"},
        {"ws://remote.example", "ws://remote.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        expect_ok(call("set_server_url", {{"url", c.given}}), "null");
        EXPECT_EQ(state->with_state([](state::AppState& s) { return s.server_url; }), c.stored);
        EXPECT_EQ(storage::load_config(config_path()).server_url, c.stored);
    }
    EXPECT_EQ(generation(), 0u) << "not paired: no session is started";
}

TEST_F(LocalCommands, SetServerUrlWhilePairedRestartsTheSession) {
    pair();
    // Port 1 on loopback refuses, so the new session only retries quietly.
    expect_ok(call("set_server_url", {{"url", " http://127.0.0.1:1/ "}}), "null");
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(storage::load_config(config_path()).server_url, "http://127.0.0.1:1");
}

TEST_F(LocalCommands, ABlankServerUrlWhilePairedIsStoredEmptyAndRestartsTheSession) {
    pair();
    expect_ok(call("set_server_url", {{"url", " // "}}), "null");
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(state->with_state([](state::AppState& s) { return s.server_url; }), "");
    EXPECT_EQ(storage::load_config(config_path()).server_url, "");
}

TEST_F(LocalCommands, SetServerUrlThatCannotBeSavedKeepsTheUrlForThisRunOnly) {
    pair();
    make_config_unwritable();
    const auto reply = call("set_server_url", {{"url", "https://new.example"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.text.find("(os error "), std::string::npos) << reply.text;
    EXPECT_EQ(state->with_state([](state::AppState& s) { return s.server_url; }), "https://new.example");
    EXPECT_EQ(generation(), 0u) << "the sync engine is not restarted after a failed save";
}

TEST(ServerUrl, TheHostIsReadAsAUrlParserGivesIt) {
    EXPECT_EQ(server_url::http_host("http://user:pw@Sync.Example.COM:8080/x"), "sync.example.com");
    EXPECT_EQ(server_url::http_host("http://[::1]:80/"), "[::1]");
    EXPECT_EQ(server_url::http_host("http://127.0.0.1"), "127.0.0.1");
    // libcurl sends the request to evil.example: not this machine.
    EXPECT_EQ(server_url::http_host("http://localhost\\@evil.example/"), std::nullopt);
    EXPECT_EQ(server_url::https_upgrade("http://localhost\\@evil.example/"), "https://localhost\\@evil.example/");
    EXPECT_EQ(server_url::http_host("https://localhost"), std::nullopt);
    EXPECT_EQ(server_url::http_host("http://exa mple.com"), std::nullopt);
    EXPECT_EQ(server_url::http_host("http://"), std::nullopt);
    EXPECT_EQ(server_url::https_upgrade("https://remote.example"), std::nullopt);
    EXPECT_EQ(server_url::https_upgrade("http://exa mple.com/a"), "https://exa mple.com/a");
}

// ---- set_passphrase -------------------------------------------------------

TEST_F(LocalCommands, APassphraseOfBlanksIsRefusedAndChangesNothing) {
    for (const char* blank : {"", "   ", "\t\n", "\u00a0\u3000"}) {
        expect_error(call_task("set_passphrase", {{"passphrase", blank}}), "passphrase is empty");
    }
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.sync_key.has_value(); }));
    EXPECT_EQ(store->writes(), 0);
}

TEST_F(LocalCommands, SetPassphraseDerivesFromTheTrimmedTextAndKeepsTheDeviceToken) {
    store->put(service, "credentials", R"({"device_token":"tok","sync_passphrase":null})");
    expect_ok(call_task("set_passphrase", {{"passphrase", "  correct horse\u00a0"}}), "null");
    EXPECT_EQ(state->with_state([](state::AppState& s) { return s.sync_key; }), sync::derive_key("correct horse"));
    EXPECT_EQ(stored_credentials(), R"({"device_token":"tok","sync_passphrase":"correct horse"})");

    // A text encrypted on another device with the same passphrase now decrypts.
    const auto other = sync::encrypt_text(sync::derive_key("correct horse"), "from the laptop").value();
    expect_ok(call("decrypt_item", {{"text", other}}), "\"from the laptop\"");
}

// A passphrase the store did not take would be lost at the next start: it
// takes no effect, and the one before it (or none) stays on.
TEST_F(LocalCommands, SetPassphraseWhoseWriteFailsLeavesTheEarlierOneOn) {
    const auto key = [&] { return state->with_state([](state::AppState& s) { return s.sync_key; }); };
    store->fail_writes(true);
    expect_error(call_task("set_passphrase", {{"passphrase", "pw"}}),
                 "credential store write failed: store unavailable");
    EXPECT_FALSE(key());
    EXPECT_FALSE(storage::load_credentials(config_path()).sync_passphrase);
    EXPECT_EQ(json::parse_text(call("get_status").text).value()["has_passphrase"], false);

    store->fail_writes(false);
    expect_ok(call_task("set_passphrase", {{"passphrase", "earlier"}}), "null");
    store->fail_writes(true);
    expect_error(call_task("set_passphrase", {{"passphrase", "pw"}}),
                 "credential store write failed: store unavailable");
    EXPECT_EQ(key(), sync::derive_key("earlier"));
    EXPECT_EQ(storage::load_credentials(config_path()).sync_passphrase, "earlier");
}

TEST_F(LocalCommands, SetPassphraseWhileTheStoreCannotBeReadKeepsTheStoredToken) {
    const std::string stored = R"({"device_token":"tok","sync_passphrase":null})";
    store->put(service, "credentials", stored);
    store->fail_reads(true);
    expect_error(call_task("set_passphrase", {{"passphrase", "pw"}}),
                 "credential store read failed: store unavailable");
    EXPECT_EQ(stored_credentials(), stored) << "the token must not be written over with null";
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.sync_key.has_value(); }));
}

// What the page can see at the moment the reply arrives.
class SnapshotReply final : public commands::ReplyHandle {
public:
    SnapshotReply(std::function<std::string()> snapshot, std::shared_ptr<ReplyLog> log)
        : snapshot_(std::move(snapshot)), log_(std::move(log)) {}
    void resolve(std::string) override { log_->add({0, true, snapshot_(), std::this_thread::get_id()}); }
    void reject(std::string error) override { log_->add({0, false, error, std::this_thread::get_id()}); }

private:
    std::function<std::string()> snapshot_;
    std::shared_ptr<ReplyLog> log_;
};

TEST_F(LocalCommands, SetPassphraseDerivesOffTheMainThreadThenSetsTheKeyThenWritesThenReplies) {
    store->put(service, "credentials", R"({"device_token":"tok","sync_passphrase":null})");
    std::atomic<bool> released{false};
    commands::testing::set_task_gate([&](std::string_view) { return hold_until(&released); });
    const auto snapshot = [&] {
        const bool key = state->with_state([](state::AppState& s) { return s.sync_key == sync::derive_key("pw"); });
        return std::string(key ? "key set, " : "no key, ") + stored_credentials().value_or("nothing stored");
    };
    commands::CommandCall call{
        "set_passphrase", {{"passphrase", "pw"}}, std::make_unique<SnapshotReply>(snapshot, log)};
    ASSERT_TRUE(commands::invoke_handler(app, state, call));
    // invoke_handler has returned: the main thread is free while the task waits.
    EXPECT_TRUE(log->replies().empty());
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.sync_key.has_value(); }));

    released = true;
    ASSERT_TRUE(log->wait_for_count(1, 20s));
    const auto reply = log->replies().at(0);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, R"(key set, {"device_token":"tok","sync_passphrase":"pw"})");
    EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST_F(LocalCommands, TheLastPassphraseCallWinsWhicheverDerivationEndsFirst) {
    std::atomic<bool> released{false};
    std::atomic<int> entered{0};
    // The first call is held before its derivation; the second runs through.
    commands::testing::set_task_gate(
        [&](std::string_view) { return ++entered == 1 ? hold_until(&released) : no_wait(); });
    start("set_passphrase", {{"passphrase", "first"}});
    start("set_passphrase", {{"passphrase", "second"}});
    ASSERT_TRUE(log->wait_for_count(1, 20s));
    released = true;
    ASSERT_TRUE(log->wait_for_count(2, 20s));
    for (const auto& r : log->replies()) expect_ok(r, "null");

    EXPECT_EQ(state->with_state([](state::AppState& s) { return s.sync_key; }), sync::derive_key("second"));
    EXPECT_EQ(stored_credentials(), R"({"device_token":null,"sync_passphrase":"second"})");
    storage::testing::reset_credentials_cache();
    EXPECT_EQ(storage::load_credentials(config_path()).sync_passphrase, "second");
}

// ---- set_manual_sync, set_autostart, sync_now -------------------------------

TEST_F(LocalCommands, ManualModeIsSavedAndItsShortcutFollows) {
    expect_ok(call("set_manual_sync", {{"enabled", true}}), "null");
    EXPECT_TRUE(state->with_state([](state::AppState& s) { return s.manual_sync; }));
    EXPECT_EQ(storage::load_config(config_path()).manual_sync, true);
    EXPECT_EQ(shortcuts->registered(), std::vector{hotkeys::MANUAL_SYNC_SHORTCUT});

    // The second registration fails inside the service; the command does not care.
    expect_ok(call("set_manual_sync", {{"enabled", true}}), "null");
    EXPECT_EQ(shortcuts->registered(), std::vector{hotkeys::MANUAL_SYNC_SHORTCUT});

    expect_ok(call("set_manual_sync", {{"enabled", false}}), "null");
    expect_ok(call("set_manual_sync", {{"enabled", false}}), "null");
    EXPECT_TRUE(shortcuts->registered().empty());
    EXPECT_FALSE(state->with_state([](state::AppState& s) { return s.manual_sync; }));
    EXPECT_EQ(storage::load_config(config_path()).manual_sync, false);

    const auto calls = shortcuts->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[0].succeeded);
    EXPECT_FALSE(calls[1].succeeded);
    EXPECT_TRUE(calls[2].succeeded);
    EXPECT_FALSE(calls[3].succeeded);
}

TEST_F(LocalCommands, ManualModeThatCannotBeSavedIsOnInMemoryWithoutItsShortcut) {
    make_config_unwritable();
    const auto reply = call("set_manual_sync", {{"enabled", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.text.find("(os error "), std::string::npos) << reply.text;
    EXPECT_TRUE(state->with_state([](state::AppState& s) { return s.manual_sync; }));
    EXPECT_TRUE(shortcuts->calls().empty());
}

TEST_F(LocalCommands, AutostartFollowsTheServiceAndAFailureChangesNothing) {
    expect_ok(call("set_autostart", {{"enabled", true}}), "null");
    EXPECT_TRUE(autostart->enabled());
    EXPECT_EQ(json::parse_text(call("get_status").text).value()["autostart"], true);

    autostart->fail_with("cannot write the autostart entry");
    expect_error(call("set_autostart", {{"enabled", false}}), "cannot write the autostart entry");
    EXPECT_EQ(json::parse_text(call("get_status").text).value()["autostart"], true);
    EXPECT_FALSE(std::filesystem::exists(config_path())) << "config.json is not touched";

    autostart->fail_with(std::nullopt);
    expect_ok(call("set_autostart", {{"enabled", false}}), "null");
    EXPECT_FALSE(autostart->enabled());
    EXPECT_EQ(json::parse_text(call("get_status").text).value()["autostart"], false);
}

TEST_F(LocalCommands, SyncNowAnswersAtOnceAndLeavesThePushToItsTask) {
    expect_ok(call("sync_now"), "null");
    // Not connected: the push task says so on its own, after the reply.
    EXPECT_TRUE(events->wait_for("sync://not-connected", 10s).has_value());
}

// ---- clipboard --------------------------------------------------------------

TEST_F(LocalCommands, ClipboardTextGoesInAndOutUnchanged) {
    expect_ok(call("get_clipboard"), "null");
    expect_ok(call("set_clipboard", {{"text", "  line one\r\nline \"two\"\t "}}), "null");
    expect_ok(call("get_clipboard"), R"("  line one\r\nline \"two\"\t ")");
    expect_ok(call("set_clipboard", {{"text", ""}}), "null");
    expect_ok(call("get_clipboard"), "\"\"");

    clipboard->put(platform::ClipboardFormat::png, platform::Bytes{0x89, 'P', 'N', 'G'});
    expect_ok(call("get_clipboard"), "null");
}

TEST_F(LocalCommands, AClipboardHeldByAnotherProgramIsReported) {
    clipboard->hold_for_attempts(clipboard::open_attempts);
    expect_error(call("set_clipboard", {{"text", "x"}}), std::string(clipboard::held_by_another_party_error));
    clipboard->hold_for_attempts(clipboard::open_attempts);
    expect_ok(call("get_clipboard"), "null");
}

// ---- open_url ---------------------------------------------------------------

TEST_F(LocalCommands, OpenUrlHandsOnlyHttpAndHttpsUrlsToTheOpener) {
    const std::vector<UrlCase> opened = {
        {"https://sync.example/api/v1/auth/google/login?desktop=1",
         "https://sync.example/api/v1/auth/google/login?desktop=1"},
        {"HTTPS://Sync.Example.COM/Path?Q=1", "https://sync.example.com/Path?Q=1"},
        {"http://example.com", "http://example.com/"},
        {"  https://example.com/a b\n", "https://example.com/a%20b"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"http://127.0.0.1:8080/x#frag ment", "http://127.0.0.1:8080/x#frag%20ment"},
        {"https://example.com/?a=1&b=2|3", "https://example.com/?a=1&b=2|3"},
        {"https://example.com/?q=a;b|c&d=$(touch x)`id`'\"", "https://example.com/?q=a;b|c&d=$(touch%20x)`id`%27%22"},
        {"https://example.com/caf\u00e9", "https://example.com/caf%C3%A9"},
        // User information, ports, IP literals, escapes, dots and backslashes
        // read as a browser reads them.
        {"https://User:p%40ss@Example.com:8443/x", "https://User:p%40ss@example.com:8443/x"},
        {"https://example.com:0443/x", "https://example.com/x"},
        {"https://example.com:/x", "https://example.com/x"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[::1]:80/x", "http://[::1]/x"},
        {"https://example.com/a%2Fb?c=%41", "https://example.com/a%2Fb?c=%41"},
        {"https://example.com./x", "https://example.com./x"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://127.0.0.1\\@evil.example/", "https://127.0.0.1/@evil.example/"},
    };
    for (const auto& c : opened) {
        SCOPED_TRACE(c.given);
        expect_ok(call("open_url", {{"url", c.given}}), "null");
        ASSERT_FALSE(opener->opened().empty());
        EXPECT_EQ(opener->opened().back(), c.stored);
    }

    const std::vector<UrlCase> refused = {
        {"file:///etc/passwd", "unsupported url scheme"},
        {"javascript:alert(1)", "unsupported url scheme"},
        {"JavaScript:alert(document.cookie)", "unsupported url scheme"},
        {"quillane://auth?code=123", "unsupported url scheme"},
        {"data:text/html,<script>alert(1)</script>", "unsupported url scheme"},
        {"ms-settings:privacy", "unsupported url scheme"},
        {"ftp://example.com/file", "unsupported url scheme"},
        {"not a url", "invalid url"},
        {"", "invalid url"},
        {"//example.com/path", "invalid url"},
        {"https://", "invalid url"},
        {"https://exa mple.com/", "invalid url"},
        {"https://example.com:99999/", "invalid url"},
        {"1http://example.com", "invalid url"},
        {"https://example.com:65536/", "invalid url"},
        {"https://[::1/", "invalid url"},
        {"https://user@/", "invalid url"},
        {"https://a@b@c/", "invalid url"},
    };
    const auto before = opener->calls();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.given);
        expect_error(call("open_url", {{"url", c.given}}), c.stored);
    }
    EXPECT_EQ(opener->calls(), before) << "a refused URL never reaches the opener";
}

TEST_F(LocalCommands, OpeningTheBrowserSignInStartsASignInAndDropsAnEarlierCode) {
    const auto t0 = state::SignInClock::now();
    const auto sign_in_started = [&] {
        return state->with_state([](state::AppState& s) { return s.sign_in_started; });
    };
    const auto pending = [&] { return state->with_state([](state::AppState& s) { return s.pending_auth_code; }); };
    state->with_state([](state::AppState& s) { s.pending_auth_code = "PLANTED"; });

    // Only the sign-in URL of the current server, exactly as the sign-in view
    // joins it, starts one.
    for (const char* other : {"https://sync.example/api/v1/auth/google/login?desktop=1&x=1",
                              "https://sync.example/api/v1/auth/google/login?desktop=1#x",
                              "https://sync.example/api/v1/auth/google/login?desktop=0",
                              "https://sync.example.other/api/v1/auth/google/login?desktop=1",
                              "https://sync.example/x/api/v1/auth/google/login?desktop=1",
                              "HTTPS://sync.example/api/v1/auth/google/login?desktop=1", "https://sync.example/"}) {
        SCOPED_TRACE(other);
        ASSERT_TRUE(commands::open_url(*app, *state, other, t0).ok());
        EXPECT_FALSE(sign_in_started());
        EXPECT_EQ(pending(), "PLANTED");
    }

    // An opener that fails opened nothing, so no sign-in has begun.
    const std::string sign_in_url = "https://sync.example/api/v1/auth/google/login?desktop=1";
    opener->fail_with("no browser");
    EXPECT_EQ(commands::open_url(*app, *state, sign_in_url, t0).error(), "no browser");
    EXPECT_FALSE(sign_in_started());
    EXPECT_EQ(pending(), "PLANTED");

    opener->fail_with(std::nullopt);
    ASSERT_TRUE(commands::open_url(*app, *state, sign_in_url, t0).ok());
    EXPECT_EQ(sign_in_started(), t0);
    EXPECT_FALSE(pending()) << "a code from before the sign-in is never handed out";

    // Through the dispatcher, with a server URL of a loopback service; a
    // retried sign-in starts the window anew.
    state->with_state([](state::AppState& s) { s.server_url = "http://127.0.0.1:8080"; });
    expect_ok(call("open_url", {{"url", "http://127.0.0.1:8080/api/v1/auth/google/login?desktop=1"}}), "null");
    ASSERT_TRUE(sign_in_started());
    EXPECT_GT(*sign_in_started(), t0);

    // Unpairing ends a sign-in that was still open.
    expect_ok(call("unpair"), "null");
    EXPECT_FALSE(sign_in_started());
}

// The code of a sign-in at one server is no use to another's exchange.
TEST_F(LocalCommands, AServerChangeEndsAnOpenSignInAndDropsItsCode) {
    const auto now = state::SignInClock::now();
    state->with_state([&](state::AppState& s) {
        state::begin_sign_in(s, now);
        s.pending_auth_code = "FROM-THE-FIRST-SERVER";
    });
    expect_ok(call("set_server_url", {{"url", "https://second.example"}}), "null");
    state->with_state([&](state::AppState& s) {
        EXPECT_FALSE(s.sign_in_started);
        EXPECT_FALSE(s.pending_auth_code);
        EXPECT_FALSE(state::sign_in_open(s, now));
    });
    expect_ok(call("take_pending_auth_code"), "null");
}

TEST_F(LocalCommands, OpenUrlRepliesWithTheOpenersFailure) {
    opener->fail_with("failed to start xdg-open: No such file or directory (os error 2)");
    expect_error(call("open_url", {{"url", "https://example.com"}}),
                 "failed to start xdg-open: No such file or directory (os error 2)");
}

// ---- decrypt_item -------------------------------------------------------------

TEST_F(LocalCommands, DecryptItemTable) {
    const auto key = sync::derive_key("pw");
    const std::string sealed = sync::encrypt_text(key, "geheim \u2713").value();
    const std::string foreign = sync::encrypt_text(sync::derive_key("other"), "x").value();
    const std::string nonce_part = sealed.substr(0, sealed.rfind('.'));

    struct Case {
        std::string text;
        bool with_key;
        bool ok;
        std::string reply;  // JSON text or error
    };
    const std::vector<Case> cases = {
        {"plain text", false, true, "\"plain text\""},
        {"", false, true, "\"\""},
        {"bkv1", false, true, "\"bkv1\""},
        {"BKV1.abc.def", true, true, "\"BKV1.abc.def\""},
        {" bkv1.abc", true, true, "\" bkv1.abc\""},
        {"bkv1.", false, false, "no_passphrase"},
        {sealed, false, false, "no_passphrase"},
        {"bkv1.", true, false, "wrong_passphrase"},
        {"bkv1.not.base64!", true, false, "wrong_passphrase"},
        {sealed + ".extra", true, false, "wrong_passphrase"},
        {nonce_part, true, false, "wrong_passphrase"},
        {sealed.substr(0, sealed.size() - 4), true, false, "wrong_passphrase"},
        {foreign, true, false, "wrong_passphrase"},
        {sealed, true, true, "\"geheim \u2713\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        state->with_state([&](state::AppState& s) { s.sync_key = c.with_key ? std::optional(key) : std::nullopt; });
        const auto reply = call("decrypt_item", {{"text", c.text}});
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.text, c.reply);
    }
    EXPECT_EQ(clipboard->writes(), 0);
    EXPECT_TRUE(state->with_state([](state::AppState& s) { return s.recent_history.empty(); }));
}

}  // namespace
}  // namespace quillane::testing
