// Pairing by login code, e-mail sign-in and an end-to-end pairing, against the
// reference service on loopback.
#include <algorithm>

#include <gtest/gtest.h>

#include "commands/backend_calls.hpp"
#include "commands/device_fingerprint.hpp"
#include "commands/service_command_steps.hpp"
#include "core/clipboard.hpp"
#include "core/http_client.hpp"
#include "service_commands_fixture.hpp"
#include "sync/session.hpp"

namespace quillane::commands::test {
namespace {

// The process-wide client is built once, on first use: give it the short
// limits before any test runs, and never the machine's proxy.
class ShortHttpLimits : public ::testing::Environment {
public:
    // Runs once, before the first test, because the environment is registered at namespace scope.
    // The connect timeout gets the same one-second bound as ordinary requests, so a refused or
    // silent port also fails within REQUEST_LIMIT. The ASSERT reports a failure if
    // configure_http_client rejects the settings.
    void SetUp() override {
        http::Settings settings;
        settings.request_timeout = REQUEST_LIMIT;
        settings.long_request_timeout = LONG_LIMIT;
        settings.connect_timeout = REQUEST_LIMIT;
        // A default-constructed ProxySettings is what stands for no proxy here. Leaving the field
        // untouched would not replace the client's own proxy choice.
        settings.proxy = http::ProxySettings{};
        ASSERT_TRUE(http::configure_http_client(settings));
    }
};
// AddGlobalTestEnvironment takes ownership of the environment, so the new is never deleted here.
// The pointer is kept only so the call runs during static initialisation, and [[maybe_unused]]
// silences the warning for it.
[[maybe_unused]] const auto* const short_limits = ::testing::AddGlobalTestEnvironment(new ShortHttpLimits);

// The tests use these paths to read the service's recorded requests and to force replies on the
// two device routes.
constexpr std::string_view exchange_path = "/api/v1/auth/device/exchange";
constexpr std::string_view device_register_path = "/api/v1/auth/device/register";

// Builds the exact body the client must send, with the keys in the order code, device_name, os,
// fingerprint and no spaces. Values are pasted in unescaped, so callers pass only text that needs
// no JSON escaping.
std::string exchange_body(std::string_view code, std::string_view name, std::string_view fingerprint) {
    return R"({"code":")" + std::string(code) + R"(","device_name":")" + std::string(name) + R"(","os":")" +
           std::string(backend::DEVICE_OS) + R"(","fingerprint":")" + std::string(fingerprint) + "\"}";
}

// The expected bodies embed DEVICE_OS, and this pins its value for the build the tests run on.
TEST(DeviceOs, NamesThePlatformOfThisBuild) { EXPECT_EQ(backend::DEVICE_OS, "linux"); }

// ---- pair_device -----------------------------------------------------------

class PairDevice : public ServiceCommandsTest {
protected:
    // Each call asks the service for a fresh code for the browser sign-in's account and
    // dereferences the optional, so the service must issue one.
    std::string new_code() { return *service.create_login_code(service.dev_account_id()); }
};

// The code is wrapped in space, tab, CR and LF, and the name in U+3000 (ideographic space), a
// space and a newline. Both must reach the body stripped. The exchange carries no authorization
// header, because the code alone vouches for the device.
TEST_F(PairDevice, SendsTheTrimmedCodeAndNameThenStoresTheTokenAndStartsTheSession) {
    const std::string code = new_code();
    // The generation is read first so that the session start is checked as exactly one step up
    // from it.
    const auto before = generation();
    ASSERT_TRUE(run(pair_device(t.app, state, " \t" + code + "\r\n", "\u3000 Laptop \n")));

    const auto fingerprint = saved_fingerprint();
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size(), FINGERPRINT_LEN);
    const auto request = only_request_to(exchange_path);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, exchange_body(code, "Laptop", *fingerprint));
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_FALSE(has_header(request, "authorization"));

    const auto token = state_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(stored_token(), token);
    EXPECT_EQ(service.account_of_token(*token), service.dev_account_id());
    EXPECT_EQ(generation(), before + 1);
    // The session that the pairing started must reach the service's websocket endpoint.
    EXPECT_TRUE(service.wait_for_ws_clients(1));
}

// Blank input trims to empty strings and is still sent, and the service then refuses the empty
// code. The fingerprint exists even so, because it is saved before the request.
TEST_F(PairDevice, BlankCodeAndNameAreSentAsEmptyStrings) {
    EXPECT_FALSE(run(pair_device(t.app, state, " \n ", "\t")));
    const auto request = only_request_to(exchange_path);
    EXPECT_EQ(request.body, exchange_body("", "", *saved_fingerprint()));
}

// A forced 500 with body "down" gives "pairing failed (500 Internal Server Error): down". The
// second, successful pairing must send the very fingerprint that the failed one saved, and it must
// not make a new one.
TEST_F(PairDevice, TheFingerprintIsSavedBeforeTheRequestAndSentUnchangedAfterwards) {
    service.force_status(std::string(exchange_path), 500, "down");
    EXPECT_EQ(run(pair_device(t.app, state, new_code(), "A")).error(),
              "pairing failed (500 Internal Server Error): down");
    const auto fingerprint = saved_fingerprint();
    ASSERT_TRUE(fingerprint) << "made although the pairing failed";

    // Without this, the forced 500 would keep answering every exchange.
    service.clear_forced_status(std::string(exchange_path));
    const std::string code = new_code();
    ASSERT_TRUE(run(pair_device(t.app, state, code, "A")));
    EXPECT_EQ(service.requests_to(exchange_path).back().body, exchange_body(code, "A", *fingerprint));
    EXPECT_EQ(saved_fingerprint(), fingerprint);
}

// A stored fingerprint of any length is used as it is. The whole config compares equal afterwards,
// so pairing rewrites nothing in it, not even server_url, although AppState points at the loopback
// service.
TEST_F(PairDevice, AStoredFingerprintIsSentAsItIs) {
    storage::FileConfig config;
    config.device_fingerprint = "short";
    config.server_url = "https://elsewhere.example";
    ASSERT_TRUE(storage::save_config(config_path, config));
    const std::string code = new_code();
    ASSERT_TRUE(run(pair_device(t.app, state, code, "A")));
    EXPECT_EQ(only_request_to(exchange_path).body, exchange_body(code, "A", "short"));
    EXPECT_EQ(storage::load_config(config_path), config);
}

// The message is "pairing failed (<code> <reason>): <body>". A status with no known reason shows
// "<unknown status code>", an empty body leaves the trailing ": ", and the invalid byte 0xFF is
// replaced with the UTF-8 form of U+FFFD. None of the failures changes the token, the store or the
// generation.
TEST_F(PairDevice, AStatusOutsideTwoHundredsFailsWithTheStatusAndTheBody) {
    struct Case {
        unsigned status;
        std::string body, expected;
    };
    const Case cases[] = {
        {400, R"({"detail":"invalid or expired code"})",
         R"(pairing failed (400 Bad Request): {"detail":"invalid or expired code"})"},
        {401, "", "pairing failed (401 Unauthorized): "},
        {418, "x\xFFy", "pairing failed (418 I'm a teapot): x\xEF\xBF\xBDy"},
        {499, "late", "pairing failed (499 <unknown status code>): late"},
        {503, "<html>busy</html>", "pairing failed (503 Service Unavailable): <html>busy</html>"},
    };
    // Each force_status replaces the previous forced reply on the path, so every round sees only
    // its own status and body.
    for (const auto& c : cases) {
        service.force_status(std::string(exchange_path), c.status, c.body);
        EXPECT_EQ(run(pair_device(t.app, state, "CODE", "A")).error(), c.expected) << c.status;
    }
    EXPECT_FALSE(state_token());
    EXPECT_FALSE(stored_token());
    EXPECT_EQ(generation(), 0u);
}

// Any 2xx status is read. An object needs a string device_id and a string device_token and may
// carry other fields, and a two-element array reads as [device_id, device_token]. Surrounding
// whitespace is allowed. A missing or null field, a wrong type, a repeated key, extra text after
// the value, a wrong-sized array, a bare string or an empty body each end in
// http::error_text::decode.
TEST_F(PairDevice, TheReplyIsReadAsAnExchangeResponse) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> token;  // absent: "error decoding response body"
    };
    // The case with a NUL is built with an explicit length of 46, so the bytes after the NUL stay
    // in the body. A plain literal would stop at the NUL.
    const Case cases[] = {
        {200, R"({"device_id":"d1","device_token":"tok-1","expires_in":3600})", "tok-1"},
        {201, R"(["d2","tok-2"])", "tok-2"},
        {299, " {\"device_token\":\"tok-3\",\"device_id\":\"d3\"}\r\n\t", "tok-3"},
        {200, R"({"device_token":"t"})", std::nullopt},
        {200, R"({"device_id":null,"device_token":"t"})", std::nullopt},
        {200, R"({"device_id":"d","device_token":7})", std::nullopt},
        {200, R"({"device_id":"d","device_token":"t","device_token":"u"})", std::nullopt},
        // A repeat inside a value the record skips is no repeat of its own.
        {200, R"({"device_id":"d4","device_token":"tok-4","device":{"os":"a","os":"b"}})", "tok-4"},
        {200, std::string("{\"device_id\":\"d\",\"device_token\":\"t\"}\0 not json", 46), std::nullopt},
        {200, R"(["d"])", std::nullopt},
        {200, R"(["d","t","x"])", std::nullopt},
        {200, R"({"device_id":"d","device_token":"t"} x)", std::nullopt},
        {200, R"("tok")", std::nullopt},
        {200, "", std::nullopt},
    };
    // All cases share one fixture. A success overwrites the previous success's token, so each
    // comparison is against its own case.
    for (const auto& c : cases) {
        service.force_status(std::string(exchange_path), c.status, c.body);
        const Status result = run(pair_device(t.app, state, "CODE", "A"));
        if (c.token) {
            EXPECT_TRUE(result) << c.body;
            EXPECT_EQ(state_token(), c.token);
            EXPECT_EQ(stored_token(), c.token);
        } else {
            // ASSERT stops the test here, so result.error() is never read on a success.
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error(), http::error_text::decode) << c.body;
        }
    }
}

// A device token that could not be sent (it would fail every connect, and
// once saved every start) is refused before anything saves or uses it: the
// pairing fails, nothing is stored and no session starts. Email sign-in reads
// its token the same way.
TEST_F(PairDevice, AnUnusableTokenFromTheServiceIsNeitherStoredNorUsed) {
    // Refused tokens are 64 KiB long, 1025 characters long, or carry CR/LF with header-like text,
    // a tab, a space, non-ASCII bytes, or nothing at all. Together with the 1024-character token
    // accepted below, they put the length bound at exactly 1024.
    const std::string unusable[] = {
        std::string(64 * 1024, 'a'),
        std::string(1025, 'c'),
        "qdt_1\r\nX-Injected: 1",
        "qdt_1\tx",
        "qdt 1",
        "qdt_\xC3\xB6",
        "",
    };
    for (const auto& token : unusable) {
        // The service hands this token out on the next successful exchange or device registration.
        service.set_issued_token(token);
        EXPECT_FALSE(run(pair_device(t.app, state, new_code(), "A"))) << token.size();
        EXPECT_EQ(state_token(), std::nullopt) << token.size();
        EXPECT_EQ(stored_token(), std::nullopt) << token.size();
        EXPECT_EQ(generation(), 0u) << token.size();
    }
    // The empty token is still being issued here, so the e-mail path must refuse it in the same
    // way.
    EXPECT_FALSE(run(register_email(t.app, state, "new@example.com", "password-1", "A")));
    EXPECT_EQ(state_token(), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);

    // Exactly 1024 characters of '~', a printable ASCII character, is accepted, so the limit is
    // inclusive.
    const std::string longest(1024, '~');
    service.set_issued_token(longest);
    ASSERT_TRUE(run(pair_device(t.app, state, new_code(), "A")));
    EXPECT_EQ(state_token(), longest);
    EXPECT_EQ(stored_token(), longest);
}

// The service has taken the code by then: the new token pairs this run,
// and the reply says that the store did not keep it.
TEST_F(PairDevice, AFailedTokenWritePairsForThisRunAndSaysSo) {
    // A token already in AppState shows that the new one replaces it even though the store write
    // fails.
    state->with_state([](state::AppState& s) { s.device_token = "earlier"; });
    store->fail_writes(true);
    const Status result = run(pair_device(t.app, state, new_code(), "A"));
    ASSERT_FALSE(result);
    // The message is "credential store write failed: " followed by the store's own text.
    EXPECT_EQ(result.error(), "credential store write failed: store unavailable");
    const auto token = state_token();
    ASSERT_TRUE(token);
    EXPECT_NE(*token, "earlier");
    // load_credentials answers from its cache, which holds the new token even though the store has
    // no record at all.
    EXPECT_EQ(storage::load_credentials(config_path).device_token, token) << "the cache holds it for the run";
    EXPECT_FALSE(store->get(storage::CREDENTIAL_SERVICE, "credentials"));
    // Generation 1 means the session started on the unsaved token.
    EXPECT_EQ(generation(), 1u);
}

// The stored record holds a passphrase beside the token. When the record cannot be read, writing a
// new one would lose that passphrase, so the write is refused until a read succeeds.
TEST_F(PairDevice, RePairingAfterAFailedStoreReadKeepsTheStoredPassphrase) {
    const std::string stored = R"({"device_token":"old","sync_passphrase":"my secret"})";
    store->put(storage::CREDENTIAL_SERVICE, "credentials", stored);
    // Reads fail before load_credentials runs, so the start-up read is a failed one, as with a
    // locked keyring.
    store->fail_reads(true);
    (void)storage::load_credentials(config_path);  // start-up, while the keyring is still locked

    // Still failing: nothing is written over the passphrase; the token pairs
    // this run only.
    const Status refused = run(pair_device(t.app, state, new_code(), "A"));
    // The pairing still reports failure, yet the token reaches AppState and the session starts, as
    // the checks below show.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "credential store read failed: store unavailable");
    // The record is byte-for-byte the one put there, so nothing was written over it.
    EXPECT_EQ(store->get(storage::CREDENTIAL_SERVICE, "credentials"), stored);
    EXPECT_TRUE(state_token());
    EXPECT_EQ(generation(), 1u);

    // The store answers again: the new token goes in beside the passphrase.
    store->fail_reads(false);
    ASSERT_TRUE(run(pair_device(t.app, state, new_code(), "A")));
    const auto token = state_token();
    ASSERT_TRUE(token);
    // This checks the writer's exact output: device_token first, then sync_passphrase, with no
    // spaces.
    EXPECT_EQ(store->get(storage::CREDENTIAL_SERVICE, "credentials"),
              R"({"device_token":")" + *token + R"(","sync_passphrase":"my secret"})");
}

// The second pairing replaces the first token in AppState and in the store and raises the
// generation to 2.
TEST_F(PairDevice, PairingAgainReplacesTheTokenAndRestartsTheSession) {
    ASSERT_TRUE(run(pair_device(t.app, state, new_code(), "A")));
    const auto first = state_token();
    // Waiting for the first session to connect makes the second pairing restart a running session
    // rather than one still starting.
    ASSERT_TRUE(service.wait_for_ws_clients(1));
    ASSERT_TRUE(run(pair_device(t.app, state, new_code(), "A")));
    const auto second = state_token();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(stored_token(), second);
    EXPECT_EQ(generation(), 2u);
    // The new session connects with the new token.
    EXPECT_TRUE(ReferenceService::wait_until([&] {
        const auto upgrades = service.requests_to("/ws");
        return std::any_of(upgrades.begin(), upgrades.end(),
                           [&](const auto& r) { return r.header("authorization") == "Bearer " + *second; });
    }));
}

// A stalled reply ends at REQUEST_LIMIT, and a refused connection fails at once. Both give the
// client's "error sending request for url (...)" text with the full URL. The fingerprint is saved
// anyway, since it is made before sending.
TEST_F(PairDevice, NoReplyGivesTheClientsErrorText) {
    service.set_stall_http(true);
    EXPECT_EQ(run(pair_device(t.app, state, "CODE", "A")).error(), sending_error(exchange_path));
    service.set_stall_http(false);
    service.set_refuse_connections(true);
    EXPECT_EQ(run(pair_device(t.app, state, "CODE", "A")).error(), sending_error(exchange_path));
    EXPECT_FALSE(state_token());
    EXPECT_TRUE(saved_fingerprint());
}

// ---- register_email, login_email --------------------------------------------

class EmailSignIn : public ServiceCommandsTest {
protected:
    // Picks the account endpoint for the mode, so forced replies land on the route that the
    // command calls first.
    static std::string account_path(backend::AccountMode mode) {
        return mode == backend::AccountMode::register_account ? "/api/v1/auth/register" : "/api/v1/auth/login";
    }
    // Runs either command with the same arguments, so a test can loop over both modes.
    Status sign_in(backend::AccountMode mode, std::string email, std::string password, std::string name) {
        return run(mode == backend::AccountMode::register_account
                       ? register_email(t.app, state, std::move(email), std::move(password), std::move(name))
                       : login_email(t.app, state, std::move(email), std::move(password), std::move(name)));
    }
};

// The e-mail and the device name are trimmed, but the password is sent exactly as typed, inner and
// outer spaces included. The device token must belong to the newly created account, not to the
// browser sign-in's account.
TEST_F(EmailSignIn, RegisterCreatesTheAccountThenRegistersAndPairsTheDevice) {
    ASSERT_TRUE(sign_in(backend::AccountMode::register_account, " \tnew@example.com\n", " pass word ", "  Work PC "));

    const auto account = only_request_to("/api/v1/auth/register");
    EXPECT_EQ(account.body, R"({"email":"new@example.com","password":" pass word "})");
    EXPECT_FALSE(has_header(account, "authorization"));
    EXPECT_EQ(header(account, "content-type"), "application/json");

    const auto fingerprint = saved_fingerprint();
    ASSERT_TRUE(fingerprint);
    const auto device = only_request_to(device_register_path);
    EXPECT_EQ(device.body, R"({"device_name":"Work PC","os":")" + std::string(backend::DEVICE_OS) +
                               R"(","fingerprint":")" + *fingerprint + "\"}");
    // rfind(prefix, 0) == 0 is a starts-with test. The bearer must be the access token from the
    // account reply.
    EXPECT_EQ(header(device, "authorization").rfind("Bearer qat_", 0), 0u) << "the account's access token";

    const auto token = state_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(stored_token(), token);
    const auto owner = service.account_of_token(*token);
    ASSERT_TRUE(owner);
    EXPECT_NE(*owner, service.dev_account_id());
    EXPECT_EQ(generation(), 1u);
    EXPECT_TRUE(service.wait_for_ws_clients(1));
}

// The e-mail's trailing space is trimmed, and a whitespace-only name falls back to "Desktop".
TEST_F(EmailSignIn, LoginSendsTheSameBodiesAndABlankNameBecomesDesktop) {
    const auto account_id = *service.create_account("user@example.com", "password-1");
    ASSERT_TRUE(sign_in(backend::AccountMode::login, "user@example.com ", "password-1", " \t "));
    EXPECT_EQ(only_request_to("/api/v1/auth/login").body, R"({"email":"user@example.com","password":"password-1"})");
    EXPECT_EQ(only_request_to(device_register_path).body, R"({"device_name":"Desktop","os":")" +
                                                              std::string(backend::DEVICE_OS) + R"(","fingerprint":")" +
                                                              *saved_fingerprint() + "\"}");
    EXPECT_EQ(service.account_of_token(*state_token()), account_id);
}

// The service's own refusals (wrong password, taken e-mail, short password) come back as error
// codes. Because each stops at the account step, no device registration is sent.
TEST_F(EmailSignIn, TheServicesRefusalsBecomeErrorCodes) {
    ASSERT_TRUE(service.create_account("taken@example.com", "password-1"));
    EXPECT_EQ(sign_in(backend::AccountMode::login, "taken@example.com", "wrong-password", "A").error(),
              "err.invalidCredentials");
    EXPECT_EQ(sign_in(backend::AccountMode::register_account, "taken@example.com", "password-2", "A").error(),
              "err.emailTaken");
    EXPECT_EQ(sign_in(backend::AccountMode::register_account, "fresh@example.com", "short", "A").error(),
              "err.invalidInput");
    EXPECT_TRUE(service.requests_to(device_register_path).empty());
    // No config.json means no fingerprint, which is made only after the account step succeeds.
    EXPECT_FALSE(std::filesystem::exists(config_path)) << "a refused sign-in makes no fingerprint";
}

// Only 401, 409 and 422 get their own codes. Any other status, including 400 and the redirect 302,
// becomes err.serverError. The access token in the body is ignored because the status is not a
// success.
TEST_F(EmailSignIn, TheErrorCodeDependsOnTheStatusAloneInBothModes) {
    const std::pair<unsigned, std::string_view> cases[] = {
        {401, "err.invalidCredentials"}, {409, "err.emailTaken"},  {422, "err.invalidInput"}, {400, "err.serverError"},
        {403, "err.serverError"},        {404, "err.serverError"}, {500, "err.serverError"},  {302, "err.serverError"},
    };
    for (const auto mode : {backend::AccountMode::register_account, backend::AccountMode::login}) {
        for (const auto& [status, expected] : cases) {
            // The body carries a usable-looking access token, to show that a failing status is
            // never read as a success.
            service.force_status(account_path(mode), status, R"({"access_token":"ignored"})");
            EXPECT_EQ(sign_in(mode, "a@example.com", "password-1", "A").error(), expected) << status;
        }
    }
    EXPECT_TRUE(service.requests_to(device_register_path).empty());
    EXPECT_FALSE(std::filesystem::exists(config_path));
}

// A missing, non-string or repeated access_token, a two-element array, or text that is not JSON
// each end in the decode error. A one-element array is read as the token.
TEST_F(EmailSignIn, TheAccountReplyIsReadAsATokenPair) {
    const auto mode = backend::AccountMode::login;
    for (const std::string body : {R"({"token_type":"bearer"})", R"({"access_token":1})", R"(["a","b"])",
                                   R"({"access_token":"a","access_token":"b"})", "not json"}) {
        service.force_status(account_path(mode), 200, body);
        EXPECT_EQ(sign_in(mode, "a@example.com", "password-1", "A").error(), http::error_text::decode) << body;
    }
    EXPECT_TRUE(service.requests_to(device_register_path).empty());
    EXPECT_FALSE(std::filesystem::exists(config_path));

    // The array form carries the token the registration is made with.
    service.force_status(account_path(mode), 200, R"(["acc-token"])");
    // The registration reply in its array form is [device_id, device_token], so the second element
    // becomes the device token.
    service.force_status(std::string(device_register_path), 200, R"(["dev-1","device-token-1"])");
    ASSERT_TRUE(sign_in(mode, "a@example.com", "password-1", "A"));
    // The bearer is exactly the token taken from the one-element array.
    EXPECT_EQ(header(only_request_to(device_register_path), "authorization"), "Bearer acc-token");
    EXPECT_EQ(state_token(), "device-token-1");
}

// A 403 with no body, a 500 whose body ends in a cut-off UTF-8 sequence (shown as U+FFFD), and a
// 200 without device_token each fail. The fingerprint made on the first attempt is reused
// unchanged, and nothing is paired.
TEST_F(EmailSignIn, ARefusedOrUnreadableRegistrationKeepsTheFingerprintAndPairsNothing) {
    ASSERT_TRUE(service.create_account("user@example.com", "password-1"));
    const auto mode = backend::AccountMode::login;
    const std::string path(device_register_path);
    // With no body given, the reply is empty, so the message ends in ": ".
    service.force_status(path, 403);
    EXPECT_EQ(sign_in(mode, "user@example.com", "password-1", "A").error(),
              "device registration failed (403 Forbidden): ");
    const auto fingerprint = saved_fingerprint();
    EXPECT_TRUE(fingerprint);

    service.force_status(path, 500, "x\xC3y");
    EXPECT_EQ(sign_in(mode, "user@example.com", "password-1", "A").error(),
              "device registration failed (500 Internal Server Error): x\xEF\xBF\xBDy");
    service.force_status(path, 200, R"({"device_id":"d"})");
    EXPECT_EQ(sign_in(mode, "user@example.com", "password-1", "A").error(), http::error_text::decode);

    EXPECT_EQ(saved_fingerprint(), fingerprint);
    EXPECT_FALSE(state_token());
    EXPECT_FALSE(stored_token());
    EXPECT_EQ(generation(), 0u);
}

TEST_F(EmailSignIn, AFailedTokenWritePairsForThisRunAndSaysSo) {
    // As with the exchange, the new token replaces the earlier one in AppState and the session
    // starts, although the store write failed.
    state->with_state([](state::AppState& s) { s.device_token = "earlier"; });
    store->fail_writes(true);
    EXPECT_EQ(sign_in(backend::AccountMode::register_account, "new@example.com", "password-1", "A").error(),
              "credential store write failed: store unavailable");
    const auto token = state_token();
    ASSERT_TRUE(token);
    EXPECT_NE(*token, "earlier");
    EXPECT_EQ(generation(), 1u);
}

// The first stall stops the login request itself. The second case gets through login, so the
// failure comes from the device registration.
TEST_F(EmailSignIn, NoReplyGivesTheClientsErrorText) {
    service.set_stall_http(true);
    EXPECT_EQ(sign_in(backend::AccountMode::login, "a@example.com", "password-1", "A").error(),
              sending_error("/api/v1/auth/login"));
    service.set_stall_http(false);

    ASSERT_TRUE(service.create_account("user@example.com", "password-1"));
    // A 2000 ms delay is past the 1000 ms ordinary limit and below the 4000 ms long one, so the
    // failure shows that registration uses the ordinary limit.
    service.set_route_delay(std::string(device_register_path), BETWEEN_THE_LIMITS);
    EXPECT_EQ(sign_in(backend::AccountMode::login, "user@example.com", "password-1", "A").error(),
              sending_error(device_register_path));
    EXPECT_TRUE(saved_fingerprint());
    EXPECT_FALSE(state_token());
}

// ---- end to end ---------------------------------------------------------------

// The browser sign-in page shows the login code and links to the deep link
// that carries it.
std::string login_code_of_sign_in_page(const std::string& html) {
    constexpr std::string_view marker = "quillane://auth?code=";
    const auto at = html.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return html.substr(start, html.find('"', start) - start);
}

// A GET through the process-wide client. A send error passes on its text, a non-2xx status gives
// the status text, and otherwise the body is read as text.
boost::asio::awaitable<Result<std::string>> fetch_page(std::string url) {
    auto reply = co_await http::http_client().send(http::Request(http::Method::get, std::move(url)));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) co_return fail(reply->status_text());
    co_return co_await reply->read_text();
}

// There is no fixture here, so this test sets its own credential store, cache reset and session
// settings. Both devices share the one in-memory store. The 50 ms watcher interval makes the copy
// on the desktop get noticed quickly.
TEST(PairingEndToEnd, SignInPageCodePairAndATextFromTheOtherDeviceArrives) {
    // Fast watcher turns, so the copy on the other device is seen soon.
    auto session_settings = sync::session_settings();
    session_settings.watcher.interval = 50ms;
    sync::configure_sessions(session_settings);
    platform::set_credential_store(std::make_shared<quillane::testing::MemoryCredentialStore>());
    storage::testing::reset_credentials_cache();

    ReferenceService service;
    struct Client {
        quillane::testing::TestApp t;
        state::StateHandle state = state::make_state();
        quillane::testing::TempDir dir;
    };
    Client laptop, desktop;
    // Each device has its own state and config folder, and both point at the one service.
    for (Client* c : {&laptop, &desktop}) {
        c->state->with_state([&](state::AppState& s) {
            s.server_url = service.base_url();
            s.config_path = c->dir.path() / "net.quillane.app" / "config.json";
        });
    }

    // The user signs in in the browser and the page hands over a code.
    const auto page = laptop.t.run(fetch_page(service.base_url() + "/api/v1/auth/google/login?desktop=1"));
    // The page is fetched as a browser would fetch it, and the code is taken from the deep link on
    // it.
    ASSERT_TRUE(page) << page.error();
    const std::string code = login_code_of_sign_in_page(*page);
    ASSERT_FALSE(code.empty()) << *page;
    ASSERT_TRUE(laptop.t.run(pair_device(laptop.t.app, laptop.state, code, "Laptop")));
    // The laptop's session must be connected before the desktop copies, or the relayed item could
    // be missed.
    ASSERT_TRUE(service.wait_for_ws_clients(1));

    // A second device of the same account, paired the same way.
    const auto second_code = service.create_login_code(service.dev_account_id());
    // The second device pairs with a code for the same account, so both sessions belong to one
    // account.
    ASSERT_TRUE(second_code);
    ASSERT_TRUE(desktop.t.run(pair_device(desktop.t.app, desktop.state, *second_code, "Desktop")));
    ASSERT_TRUE(service.wait_for_ws_clients(2));
    // Its watcher has taken its starting point once it has come round again;
    // only a copy after that counts as new.
    ASSERT_TRUE(ReferenceService::wait_until([&] { return desktop.t.clipboard->opens() >= 2; }));

    // The text includes a non-ASCII UTF-8 character, so it must arrive on the laptop byte for
    // byte.
    ASSERT_TRUE(clipboard::set_clipboard_text(*desktop.t.clipboard, "copied on the desktop \xE2\x9C\x93"));
    EXPECT_TRUE(ReferenceService::wait_until([&] {
        return clipboard::get_clipboard_text(*laptop.t.clipboard) == "copied on the desktop \xE2\x9C\x93";
    })) << "the laptop's clipboard never got the text";
    const auto item = laptop.t.events->wait_for("sync://item", 5s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value()["text_content"], "copied on the desktop \xE2\x9C\x93");
    // Without a fixture TearDown, the sessions are stopped here. Otherwise they would keep the
    // runtimes alive and reconnect after the service is gone.
    laptop.t.runtime->shutdown();
    desktop.t.runtime->shutdown();
}

}  // namespace
}  // namespace quillane::commands::test
