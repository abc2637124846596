// Proves the reference service itself, talking to it with a plain Beast
// client on 127.0.0.1. Every wait has a deadline.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "png_recode.hpp"
#include "reference_service.hpp"
#include "test_proxy.hpp"

namespace quillane::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds every client wait in this file: socket expiry, handshakes, reads of the next frame, and
// waits for a close.
constexpr auto deadline = 10s;
// A completion token that yields (error_code, bytes) instead of throwing, so read_loop can inspect
// why a read ended.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// An io_context on a thread of its own, so the test thread can wait with deadlines.
class Loop {
public:
    // Members start in declaration order (ioc_, then work_, then thread_), so the thread runs an
    // io_context that already has its work guard and does not return while idle.
    Loop() : thread_([this] { ioc_.run(); }) {}
    // Dropping the guard, then stopping and joining, ends run() even if a detached reader
    // coroutine is still pending.
    ~Loop() {
        work_.reset();
        ioc_.stop();
        thread_.join();
    }
    net::io_context& ioc() { return ioc_; }

    // Spawns the task on the loop thread and blocks the caller on a future. The 5 s margin over
    // deadline lets the socket's own expiry fire first; get() then rethrows that error or any
    // other exception from the task.
    template <class T>
    T run(net::awaitable<T> task) {
        auto result = net::co_spawn(ioc_, std::move(task), net::use_future);
        if (result.wait_for(deadline + 5s) != std::future_status::ready) throw std::runtime_error("client task hung");
        return result.get();
    }

private:
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
    std::thread thread_;
};

ssl::context client_tls() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(test_ca_pem_path());
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    return ctx;
}

struct Reply {
    unsigned status = 0;
    // Assigned per name in exchange(), so when a header repeats, the last value wins.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Throws if the body is not JSON, which fails the calling test at that point.
    Json json() const { return Json::parse(body); }
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Sends one HTTP/1.1 request (version 11) and reads one response on a stream that is already
// connected. It works for plain and TLS streams alike and is reused inside the CONNECT tunnel.
template <class Stream>
net::awaitable<Reply> exchange(Stream& stream, std::uint16_t port, Request r) {
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : r.headers) req.set(name, value);
    req.body() = r.body;
    // Sets Content-Length (or chunking) from the body so the service can find where the body ends.
    req.prepare_payload();
    co_await http::async_write(stream, req, net::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised well above Beast's default limit so large replies are read whole instead of failing
    // the parse.
    parser.body_limit(256 * 1024 * 1024);
    co_await http::async_read(stream, buffer, parser, net::use_awaitable);
    Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        // Names are lower-cased so tests can look up "location" or "content-type" whatever case
        // the service sent.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    co_return reply;
}

// Opens a new connection for every call. The single expires_after is never reset, so 10 s covers
// connect, TLS handshake, write and read together; moving the tcp_stream into the ssl_stream keeps
// that timer.
net::awaitable<Reply> http_call(std::uint16_t port, Request r, bool tls) {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    stream.expires_after(deadline);
    co_await stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), net::use_awaitable);
    if (!tls) co_return co_await exchange(stream, port, r);
    auto ctx = client_tls();
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), ctx);
    co_await secure.async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_return co_await exchange(secure, port, r);
}

// A WebSocket client whose reader runs on the loop and hands texts over.
template <class Stream>
class WsClient {
public:
    // The handshake runs to completion inside the constructor, so a failed handshake throws here.
    // Only then is the reader spawned, so no frame can be read before the upgrade.
    WsClient(Loop& loop, const ReferenceService& service, const std::string& token)
        : loop_(loop), ws_(make_stream(loop, service)) {
        loop_.run(handshake(service.port(), token));
        net::co_spawn(loop_.ioc(), read_loop(), net::detached);
    }
    // The socket is closed on the loop thread, where the reader runs, and the destructor then
    // waits until read_loop has marked itself done. Members must not be destroyed while that
    // coroutine can still touch them. Both waits are bounded by deadline.
    ~WsClient() {
        std::promise<void> closed;
        net::post(loop_.ioc(), [this, &closed] {
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            closed.set_value();
        });
        closed.get_future().wait_for(deadline);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [this] { return reader_done_; });
    }

    void send(std::string text) {
        // The lambda captures nothing; self and the text are coroutine parameters and live in the
        // coroutine frame. Captures would belong to the lambda temporary, which is gone before the
        // write finishes.
        loop_.run([](WsClient* self, std::string t) -> net::awaitable<void> {
            self->ws_.text(true);
            co_await self->ws_.async_write(net::buffer(t), net::use_awaitable);
        }(this, std::move(text)));
    }

    // The next text frame, or nothing at the deadline or once the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = deadline) {
        std::unique_lock lock(mutex_);
        // Frames already queued are still returned after the connection has ended; nothing is
        // returned only once the queue is empty and either the reader is done or the timeout
        // passed.
        changed_.wait_for(lock, timeout, [this] { return !texts_.empty() || reader_done_; });
        if (texts_.empty()) return std::nullopt;
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }
    // Throws instead of returning nothing, so a missing message fails the test with a clear text
    // rather than a null JSON.
    Json next_json() {
        auto text = next();
        if (!text) throw std::runtime_error("no message before the deadline");
        return Json::parse(*text);
    }

    // The close code once the connection has ended (0: ended without one).
    std::optional<unsigned> closed_with(std::chrono::milliseconds timeout = deadline) {
        std::unique_lock lock(mutex_);
        // nullopt means only that the connection was still open at the timeout. Once it has ended,
        // the stored code is returned, which may be 0.
        if (!changed_.wait_for(lock, timeout, [this] { return reader_done_; })) return std::nullopt;
        return close_code_;
    }

private:
    // The plain stream needs only the executor. Secure clients share one function-local SSL
    // context, built on first use and living until program exit, so it outlives every stream made
    // from it.
    static Stream make_stream(Loop& loop, const ReferenceService& service) {
        if constexpr (std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
            (void)service;
            return Stream(loop.ioc());
        } else {
            static ssl::context ctx = client_tls();
            return Stream(loop.ioc(), ctx);
        }
    }

    net::awaitable<void> handshake(std::uint16_t port, std::string token) {
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        // The expiry covers the TCP connect and the TLS handshake. expires_never then lifts it so
        // the long-running reads in read_loop are not cut off after 10 s; the WebSocket handshake
        // is still bounded by the wait in Loop::run.
        tcp_layer.expires_after(deadline);
        co_await tcp_layer.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                                         net::use_awaitable);
        if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>)
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
        tcp_layer.expires_never();
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            // With an empty token no Authorization header is sent, which is how the
            // anonymous-client case is tested.
            if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        }));
        co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", net::use_awaitable);
    }

    // Each frame gets a fresh buffer. Every queue change happens under the mutex and wakes all
    // waiters in next() and closed_with().
    net::awaitable<void> read_loop() {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            std::lock_guard lock(mutex_);
            if (ec) {
                // A received close frame yields its code: after revoke_token, for example, the
                // service closes with 4401 and close_code_ becomes 4401. Any other end, such as a
                // dropped socket or the destructor's local close, records 0.
                close_code_ = ec == websocket::error::closed ? ws_.reason().code : 0;
                reader_done_ = true;
                changed_.notify_all();
                co_return;
            }
            texts_.push_back(beast::buffers_to_string(buffer.data()));
            changed_.notify_all();
        }
    }

    Loop& loop_;
    Stream ws_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> texts_;
    bool reader_done_ = false;
    unsigned close_code_ = 0;
};

using PlainWs = WsClient<websocket::stream<beast::tcp_stream>>;
using SecureWs = WsClient<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

// A blocking connect on a private io_context. It is true only for an explicit refusal, so a
// timeout or any other error counts as not refused.
bool connect_refused(std::uint16_t port) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
    return ec == net::error::connection_refused;
}

// The clipboard.push frame a device sends for a text item; the payload keys match what the relay
// test expects back in clipboard.new.
std::string push_text(const std::string& text) {
    return Json{{"type", "clipboard.push"}, {"payload", {{"content_type", "text"}, {"text_content", text}}}}.dump();
}

// loop_ is declared before service_, so the service is destroyed first; WsClient locals in each
// test are destroyed before either.
class ServiceTest : public ::testing::Test {
protected:
    // Follows the service's TLS flag, so the same helpers work for a TLS fixture.
    Reply call(Request r) { return loop_.run(http_call(service_.port(), std::move(r), service_.tls())); }
    Reply get(std::string target, std::string token = "") {
        Request r{"GET", std::move(target), {}, ""};
        if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(r));
    }
    Reply post_json(std::string target, const Json& body, std::string token = "") {
        Request r{"POST", std::move(target), {{"Content-Type", "application/json"}}, body.dump()};
        if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        return call(std::move(r));
    }
    // Every call without an e-mail uses the same address, and the header says a taken e-mail
    // fails. A test that needs a second account must therefore name a different e-mail.
    std::string account(const std::string& email = "user@example.test") {
        return service_.create_account(email, "correct horse").value();
    }

    Loop loop_;
    ReferenceService service_;
};

TEST_F(ServiceTest, TestRoutesAnswerAsDocumented) {
    // The echo route reflects method, the full target with its query, headers under lower-case
    // names, and the raw body.
    const Reply echo = call({"PUT", "/test/echo?x=1", {{"X-Custom", "Value"}}, "payload"});
    EXPECT_EQ(echo.status, 200u);
    EXPECT_EQ(echo.json()["method"], "PUT");
    EXPECT_EQ(echo.json()["target"], "/test/echo?x=1");
    EXPECT_EQ(echo.json()["headers"]["x-custom"], "Value");
    EXPECT_EQ(echo.json()["body"], "payload");

    // "%FF" and "%21" are decoded, but '+' stays as it is. The expected literal is split because
    // "\xFFd" would be read as a single hex escape.
    const Reply status = get("/test/status/503?body=%FFdown+now%21");
    EXPECT_EQ(status.status, 503u);
    EXPECT_EQ(status.body,
              "\xFF"
              "down+now!");
    EXPECT_EQ(get("/test/status/204").body, "");

    // Each hop counts down: redirect/3 points to redirect/2, and redirect/0 answers like the echo
    // route.
    const Reply hop = get("/test/redirect/3");
    EXPECT_EQ(hop.status, 302u);
    EXPECT_EQ(hop.headers.at("location"), "/test/redirect/2");
    EXPECT_EQ(get("/test/redirect/0").json()["target"], "/test/redirect/0");
    const Reply to = get("/test/redirect-to?url=http%3A%2F%2F127.0.0.1%3A1%2Fx");
    EXPECT_EQ(to.status, 302u);
    EXPECT_EQ(to.headers.at("location"), "http://127.0.0.1:1/x");

    // With seconds=1 the reply is one byte long.
    const Reply slow = get("/test/slow-body?seconds=1");
    EXPECT_EQ(slow.status, 200u);
    EXPECT_EQ(slow.body.size(), 1u);

    const auto recorded = service_.requests_to("/test/echo");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header("x-custom"), "Value");
    EXPECT_EQ(recorded[0].body, "payload");
}

TEST_F(ServiceTest, StopClosesEverythingAndStartListensAgainOnTheSamePort) {
    const std::uint16_t port = service_.port();
    const std::string token = service_.create_device_token(account()).value();
    auto ws = std::make_unique<PlainWs>(loop_, service_, token);
    ASSERT_TRUE(service_.wait_for_ws_clients(1));
    // The stall route never answers, so this request only ends when stop() closes its connection,
    // which surfaces as an exception from get().
    std::thread stalled([&] { EXPECT_THROW(get("/test/stall"), std::exception); });
    ASSERT_TRUE(service_.wait_for_requests("/test/stall", 1));

    service_.stop();
    stalled.join();
    EXPECT_TRUE(ws->closed_with().has_value());
    EXPECT_EQ(service_.ws_client_count(), 0u);

    // Each round proves the port is really released after stop() and rebound by start(), with no
    // drift to another port.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(connect_refused(port)) << "round " << i;
        ASSERT_TRUE(service_.start().ok()) << "round " << i;
        ASSERT_EQ(service_.port(), port);
        ASSERT_EQ(get("/test/echo").status, 200u) << "round " << i;
        service_.stop();
    }
    ASSERT_TRUE(service_.start().ok());
    // The token made before the first stop still works, showing stop() keeps tokens and accounts.
    PlainWs again(loop_, service_, token);
    EXPECT_TRUE(service_.wait_for_ws_clients(1));
}

TEST_F(ServiceTest, EmailAccountsAndDeviceRegistration) {
    const Json credentials{{"email", "New@Example.test"}, {"password", "long enough"}};
    const Reply registered = post_json("/api/v1/auth/register", credentials);
    ASSERT_EQ(registered.status, 201u);
    EXPECT_TRUE(registered.json()["access_token"].is_string());

    struct Case {
        const char* path;
        Json body;
        unsigned status;
    };
    const Case cases[] = {
        {"/api/v1/auth/register", {{"email", "new@example.test"}, {"password", "another one"}}, 409},
        {"/api/v1/auth/register", {{"email", "no-at-sign"}, {"password", "long enough"}}, 422},
        {"/api/v1/auth/register", {{"email", "a@b"}, {"password", "short"}}, 422},
        {"/api/v1/auth/register", {{"email", "a@b"}}, 422},
        {"/api/v1/auth/login", {{"email", "new@example.test"}, {"password", "wrong password"}}, 401},
        {"/api/v1/auth/login", {{"email", "nobody@example.test"}, {"password", "long enough"}}, 401},
        {"/api/v1/auth/login", {{"email", ReferenceService::dev_account_email}, {"password", ""}}, 401},
        {"/api/v1/auth/login", {{"email", 5}, {"password", "long enough"}}, 422},
        {"/api/v1/auth/login", {{"email", "NEW@example.test"}, {"password", "long enough"}}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(post_json(c.path, c.body).status, c.status) << c.path << " " << c.body.dump();

    const std::string access = post_json("/api/v1/auth/login", credentials).json()["access_token"];
    const Json device{{"device_name", "Desk"}, {"os", "windows"}, {"fingerprint", "F"}};
    // Device registration needs the access token from login; without one it is 401.
    EXPECT_EQ(post_json("/api/v1/auth/device/register", device).status, 401u);
    const Reply paired = post_json("/api/v1/auth/device/register", device, access);
    ASSERT_EQ(paired.status, 200u);
    EXPECT_TRUE(paired.json()["device_id"].is_string());
    const std::string token = paired.json()["device_token"];
    EXPECT_EQ(get("/api/v1/clipboard/history?limit=50", token).status, 200u);
    // The history route takes only device tokens; the account access token from login is refused
    // with 401.
    EXPECT_EQ(get("/api/v1/clipboard/history?limit=50", access).status, 401u);
}

TEST_F(ServiceTest, LoginCodesWorkOnceAndTheSignInPageMakesThem) {
    const Json device{{"code", service_.create_login_code(account()).value()},
                      {"device_name", "Desk"},
                      {"os", "windows"},
                      {"fingerprint", "F"}};
    const Reply first = post_json("/api/v1/auth/device/exchange", device);
    ASSERT_EQ(first.status, 200u);
    EXPECT_TRUE(service_.account_of_token(first.json()["device_token"]).has_value());
    // The same code a second time is refused with 400, since login codes are single use.
    EXPECT_EQ(post_json("/api/v1/auth/device/exchange", device).status, 400u);

    const Reply page = get("/api/v1/auth/google/login?desktop=1");
    ASSERT_EQ(page.status, 200u);
    const auto at = page.body.find("quillane://auth?code=");
    ASSERT_NE(at, std::string::npos);
    const std::string code = page.body.substr(at + 21, 8);
    Json exchange = device;
    exchange["code"] = code;
    const Reply paired = post_json("/api/v1/auth/device/exchange", exchange);
    ASSERT_EQ(paired.status, 200u);
    EXPECT_EQ(service_.account_of_token(paired.json()["device_token"]), service_.dev_account_id());
}

// Three devices: A and B share one account, and stranger belongs to another account.
TEST_F(ServiceTest, RelaysPushesToTheOtherDevicesOfTheAccountOnly) {
    const std::string id = account();
    PlainWs a(loop_, service_, service_.create_device_token(id, "A").value());
    PlainWs b(loop_, service_, service_.create_device_token(id, "B").value());
    PlainWs stranger(loop_, service_, service_.create_device_token(account("other@example.test")).value());
    ASSERT_TRUE(service_.wait_for_ws_clients(3));

    a.send(push_text("hello é"));
    const Json received = b.next_json();
    EXPECT_EQ(received["type"], "clipboard.new");
    EXPECT_EQ(received["payload"]["content_type"], "text");
    EXPECT_EQ(received["payload"]["text_content"], "hello é");
    const std::string item_id = received["payload"]["id"];

    // The sender and the other account get nothing: their next message is the pong.
    a.send(R"({"type":"ping"})");
    EXPECT_EQ(a.next_json(), Json({{"type", "pong"}}));
    stranger.send(R"({"type":"ping"})");
    EXPECT_EQ(stranger.next_json(), Json({{"type", "pong"}}));

    b.send(push_text("second"));
    EXPECT_EQ(a.next_json()["payload"]["text_content"], "second");
    // History needs a device token, so a fresh one is made for the same account. Items come newest
    // first: "second", then the first item by id.
    const Json history = get("/api/v1/clipboard/history?limit=50", service_.create_device_token(id).value()).json();
    ASSERT_EQ(history["items"].size(), 2u);
    EXPECT_EQ(history["items"][0]["text_content"], "second");
    EXPECT_EQ(history["items"][1]["id"], item_id);

    // One byte over max_text_bytes is refused back to the sender, and history stays at 2 items.
    a.send(push_text(std::string(ReferenceService::max_text_bytes + 1, 'x')));
    EXPECT_EQ(a.next_json(), Json::parse(R"({"type":"sync.rejected","payload":{"reason":"text_too_large"}})"));
    EXPECT_EQ(service_.history(id).size(), 2u);
}

TEST_F(ServiceTest, ClosesWith4401ForUnknownRevokedAndExpiredTokens) {
    // An unknown token still completes the handshake; the service then closes with 4401 rather
    // than refusing the upgrade.
    PlainWs unknown(loop_, service_, "qdt_unknown");
    EXPECT_EQ(unknown.closed_with(), 4401u);
    PlainWs anonymous(loop_, service_, "");
    EXPECT_EQ(anonymous.closed_with(), 4401u);

    const std::string id = account();
    const std::string revoked = service_.create_device_token(id).value();
    PlainWs live(loop_, service_, revoked);
    ASSERT_TRUE(service_.wait_for_ws_clients(1));
    ASSERT_TRUE(service_.revoke_token(revoked));
    EXPECT_EQ(live.closed_with(), 4401u);
    // A revoked token is refused again on a new connection, not only on the one that was open.
    PlainWs again(loop_, service_, revoked);
    EXPECT_EQ(again.closed_with(), 4401u);

    const std::string expired = service_.create_device_token(id).value();
    ASSERT_TRUE(service_.expire_token(expired));
    PlainWs stale(loop_, service_, expired);
    EXPECT_EQ(stale.closed_with(), 4401u);
}

TEST_F(ServiceTest, RefreshSwapsExpiredTokensAndRefusesRevokedOnes) {
    const std::string id = account();
    const std::string old_token = service_.create_device_token(id).value();
    ASSERT_TRUE(service_.expire_token(old_token));
    // A null JSON body is sent as "null". The expired token is accepted here only because refresh
    // swaps expired tokens.
    const Reply refreshed = post_json("/api/v1/auth/device/token/refresh", nullptr, old_token);
    ASSERT_EQ(refreshed.status, 200u);
    const std::string fresh = refreshed.json()["device_token"];
    EXPECT_EQ(service_.account_of_token(fresh), id);
    // The old token was replaced by the swap, so a second refresh with it is refused.
    EXPECT_EQ(post_json("/api/v1/auth/device/token/refresh", nullptr, old_token).status, 401u);

    service_.set_refresh_status(503);
    // A forced non-2xx refresh changes nothing, so fresh stays live.
    EXPECT_EQ(post_json("/api/v1/auth/device/token/refresh", nullptr, fresh).status, 503u);
    EXPECT_TRUE(service_.account_of_token(fresh).has_value());
    service_.set_refresh_status(std::nullopt);

    PlainWs connected(loop_, service_, fresh);
    EXPECT_TRUE(service_.wait_for_ws_clients(1));
}

TEST_F(ServiceTest, ImagesAreReencodedAndDownloadedByItemId) {
    // A 3x2 image: red is 40*i for i from 0 to 5 (at most 200), and alpha 255-i, so every pixel
    // differs and a lossless round trip can be checked byte for byte.
    RgbaImage image{3, 2, {}};
    for (int i = 0; i < 3 * 2; ++i)
        image.rgba.insert(image.rgba.end(),
                          {static_cast<unsigned char>(40 * i), 7, 200, static_cast<unsigned char>(255 - i)});
    const std::string png = encode_png(image).value();
    const std::string id = account();
    const std::string token_a = service_.create_device_token(id).value();
    // B connects before the upload and A only after, so B is sure to be connected when A's push is
    // relayed.
    PlainWs b(loop_, service_, service_.create_device_token(id).value());

    // Content that is not a PNG is refused with 400 at upload time.
    const Reply bad = call({"POST",
                            "/api/v1/clipboard/upload?filename=image.png",
                            {{"Authorization", "Bearer " + token_a}, {"Content-Type", "image/png"}},
                            "not a png"});
    EXPECT_EQ(bad.status, 400u);
    const Reply uploaded = call({"POST",
                                 "/api/v1/clipboard/upload?filename=image.png",
                                 {{"Authorization", "Bearer " + token_a}, {"Content-Type", "image/png"}},
                                 png});
    ASSERT_EQ(uploaded.status, 200u);
    const std::string blob_key = uploaded.json()["blob_key"];

    PlainWs a(loop_, service_, token_a);
    ASSERT_TRUE(service_.wait_for_ws_clients(2));
    a.send(Json{{"type", "clipboard.push"},
                {"payload", {{"blob_key", blob_key}, {"blob_size", png.size()}, {"content_type", "image"}}}}
               .dump());
    const Json received = b.next_json();
    EXPECT_EQ(received["payload"]["blob_key"], blob_key);
    const std::string item_id = received["payload"]["id"];

    const Reply download = get("/api/v1/clipboard/" + item_id + "/blob", token_a);
    ASSERT_EQ(download.status, 200u);
    EXPECT_EQ(download.headers.at("content-type"), "image/png");
    // The 1 MiB limit is far above the 24 bytes of RGBA this image decodes to. Re-encoding must
    // keep the pixels exactly.
    const auto decoded = decode_png(download.body, 1 << 20).value();
    EXPECT_EQ(decoded.width, 3u);
    EXPECT_EQ(decoded.rgba, image.rgba);
    // Downloads are keyed by item id; the blob key itself is not a valid id and gives 404.
    EXPECT_EQ(get("/api/v1/clipboard/" + blob_key + "/blob", token_a).status, 404u);

    // A push that names a blob never uploaded is rejected back to the sender with reason
    // "unknown_blob".
    a.send(
        Json{{"type", "clipboard.push"}, {"payload", {{"blob_key", "blob_nope"}, {"content_type", "image"}}}}.dump());
    EXPECT_EQ(a.next_json()["payload"]["reason"], "unknown_blob");
}

TEST_F(ServiceTest, PromptsAndDeterministicTransforms) {
    const std::string token = service_.create_device_token(account()).value();
    const Json prompt{{"title", "Shout"}, {"action_key", "shout"}, {"system_prompt", "Answer loudly."}};
    const Reply created = post_json("/api/v1/ai/prompts", prompt, token);
    ASSERT_EQ(created.status, 201u);
    // A second prompt with the same action_key conflicts.
    EXPECT_EQ(post_json("/api/v1/ai/prompts", prompt, token).status, 409u);
    EXPECT_EQ(get("/api/v1/ai/prompts", token).json()[0]["action_key"], "shout");

    struct Case {
        Json request;
        unsigned status;
        std::string result;
    };
    const Case cases[] = {
        {{{"action", "text_summarize"}, {"content", "one two three"}, {"options", nullptr}},
         200,
         "Summary (3 words): one two three"},
        {{{"action", "text_summarize"}, {"content", "a b c d e f g h i j"}},
         200,
         "Summary (10 words): a b c d e f g h …"},
        {{{"action", "text_fix"}, {"content", "  hello   world \n"}}, 200, "Hello world."},
        {{{"action", "text_rewrite"}, {"content", "hi"}, {"options", {{"tone", "polite"}}}}, 200, "[tone: polite] hi"},
        {{{"action", "text_rewrite"}, {"content", "hi"}, {"options", nullptr}}, 422, ""},
        {{{"action", "code_translate"}, {"content", "hi"}, {"options", {{"target_language", "Japanese"}}}},
         200,
         "[Japanese] hi"},
        {{{"action", "code_format"}, {"content", "\n\tint x;  \r\n\n"}}, 200, "    int x;"},
        {{{"action", "code_explain"}, {"content", "a\nbé\n"}}, 200, "This snippet has 2 lines and 5 characters."},
        {{{"action", "shout"}, {"content", "hi"}}, 200, "Answer loudly.\n\nhi"},
        {{{"action", "nonsense"}, {"content", "hi"}}, 400, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = post_json("/api/v1/ai/transform", c.request, token);
        EXPECT_EQ(reply.status, c.status) << c.request.dump();
        if (c.status == 200) {
            EXPECT_EQ(reply.json()["result"], c.result) << c.request.dump();
        }
    }

    const std::string prompt_id = created.json()["id"];
    // The first DELETE gives 204 and the second 404, because the prompt is gone.
    EXPECT_EQ(call({"DELETE", "/api/v1/ai/prompts/" + prompt_id, {{"Authorization", "Bearer " + token}}, ""}).status,
              204u);
    EXPECT_EQ(call({"DELETE", "/api/v1/ai/prompts/" + prompt_id, {{"Authorization", "Bearer " + token}}, ""}).status,
              404u);
    EXPECT_TRUE(get("/api/v1/ai/prompts", token).json().empty());
}

TEST_F(ServiceTest, FaultSwitches) {
    service_.force_status("/api/v1/clipboard/history", 500, "{\"detail\":\"boom\"}");
    const Reply forced = get("/api/v1/clipboard/history");
    EXPECT_EQ(forced.status, 500u);
    EXPECT_EQ(forced.body, "{\"detail\":\"boom\"}");
    service_.clear_forced_status("/api/v1/clipboard/history");
    // Once the forced status is cleared, the route serves again and needs a token, so it answers
    // 401.
    EXPECT_EQ(get("/api/v1/clipboard/history").status, 401u);

    // Issued tokens: whatever text the test names, until it names none.
    const std::string owner = account("issued@example.test");
    service_.set_issued_token("qdt_fixed");
    const std::string fixed = service_.create_device_token(owner).value();
    EXPECT_EQ(fixed, "qdt_fixed");
    const Reply refreshed = post_json("/api/v1/auth/device/token/refresh", nullptr, fixed);
    ASSERT_EQ(refreshed.status, 200u);
    EXPECT_EQ(refreshed.json()["device_token"], "qdt_fixed");
    service_.set_issued_token(std::nullopt);
    // rfind with position 0 tests only the prefix: random tokens begin with "qdt_" again.
    EXPECT_EQ(service_.create_device_token(owner).value().rfind("qdt_", 0), 0u);

    service_.set_refuse_connections(true);
    EXPECT_TRUE(connect_refused(service_.port()));
    service_.set_refuse_connections(false);
    EXPECT_EQ(get("/test/echo").status, 200u);

    service_.set_stall_http(true);
    auto stalled = std::async(std::launch::async, [&] { return get("/test/echo?stalled").status; });
    // 2, because the echo request just before counts as well. The query is ignored when matching,
    // so the stalled "/test/echo?stalled" is the second request.
    ASSERT_TRUE(service_.wait_for_requests("/test/echo", 2));
    // Recorded but not answered: 50 ms without a reply shows the stall, and switching it off then
    // releases the reply.
    EXPECT_EQ(stalled.wait_for(50ms), std::future_status::timeout);
    service_.set_stall_http(false);
    EXPECT_EQ(stalled.get(), 200u);

    const std::string id = account();
    PlainWs a(loop_, service_, service_.create_device_token(id).value());
    PlainWs b(loop_, service_, service_.create_device_token(id).value());
    ASSERT_TRUE(service_.wait_for_ws_clients(2));
    service_.set_silent(true);
    a.send(R"({"type":"ping"})");
    a.send(push_text("unseen"));
    // Waiting until both frames are recorded shows the service read them, so the 100 ms silence
    // that follows is not just a slow delivery.
    ASSERT_TRUE(service_.wait_for_ws_messages(2));
    EXPECT_EQ(a.next(100ms), std::nullopt);
    EXPECT_EQ(b.next(100ms), std::nullopt);
    EXPECT_TRUE(service_.history(id).empty());

    service_.drop_all_connections();
    // has_value only; the test does not require any particular close code after a drop.
    EXPECT_TRUE(a.closed_with().has_value());
    EXPECT_TRUE(b.closed_with().has_value());
    EXPECT_EQ(service_.ws_client_count(), 0u);
}

TEST(TlsServiceTest, ServesHttpsAndWssWithTheTestCertificate) {
    Loop loop;
    // Designated initializer; port stays 0, so a free port is picked.
    ReferenceService service({.tls = true});
    EXPECT_EQ(service.base_url(), "https://127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(loop.run(http_call(service.port(), {"GET", "/test/echo", {}, ""}, true)).status, 200u);

    const std::string id = service.create_account("tls@example.test", "long enough").value();
    SecureWs a(loop, service, service.create_device_token(id).value());
    SecureWs b(loop, service, service.create_device_token(id).value());
    ASSERT_TRUE(service.wait_for_ws_clients(2));
    // Published by the service rather than a device, so both devices of the account receive it;
    // there is no sender to skip.
    ASSERT_TRUE(service.publish_text(id, "over tls").ok());
    EXPECT_EQ(a.next_json()["payload"]["text_content"], "over tls");
    EXPECT_EQ(b.next_json()["payload"]["text_content"], "over tls");

    service.stop();
    EXPECT_TRUE(a.closed_with().has_value());
}

TEST(TestProxyTest, ForwardsAbsoluteFormRequestsAndTunnels) {
    Loop loop;
    ReferenceService service;
    TestProxy proxy;
    const std::string origin = "127.0.0.1:" + std::to_string(service.port());

    // The proxy gets an absolute-form target and is expected to pass it to the origin as
    // origin-form, which is what echo reports back.
    const Reply forwarded =
        loop.run(http_call(proxy.port(), {"GET", "http://" + origin + "/test/echo?via=proxy", {}, ""}, false));
    ASSERT_EQ(forwarded.status, 200u);
    EXPECT_EQ(forwarded.json()["target"], "/test/echo?via=proxy");
    const Reply foreign = loop.run(http_call(proxy.port(), {"GET", "http://192.0.2.1/x", {}, ""}, false));
    EXPECT_EQ(foreign.status, 403u);

    const Reply tunnelled =
        loop.run([](std::uint16_t proxy_port, std::string authority, std::uint16_t port) -> net::awaitable<Reply> {
            beast::tcp_stream stream(co_await net::this_coro::executor);
            stream.expires_after(deadline);
            co_await stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), proxy_port),
                                          net::use_awaitable);
            // A raw CONNECT request. After a 200, the same socket carries plain HTTP straight to
            // the service.
            const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
            co_await net::async_write(stream, net::buffer(connect), net::use_awaitable);
            beast::flat_buffer buffer;
            http::response_parser<http::empty_body> established;
            established.skip(true);  // a 2xx reply to CONNECT has no body
            co_await http::async_read_header(stream, buffer, established, net::use_awaitable);
            if (established.get().result_int() != 200) throw std::runtime_error("CONNECT refused");
            // A named request: g++ 12 mishandles a braced temporary passed into a coroutine here.
            Request request{"GET", "/test/echo?via=tunnel", {}, ""};
            co_return co_await exchange(stream, port, std::move(request));
        }(proxy.port(), origin, service.port()));
    EXPECT_EQ(tunnelled.json()["target"], "/test/echo?via=tunnel");

    const auto lines = proxy.request_lines();
    // Three proxy request lines: the forwarded GET, the refused one, and the CONNECT. The GET sent
    // through the tunnel is not seen as a proxy request.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GET http://" + origin + "/test/echo?via=proxy HTTP/1.1");
    EXPECT_EQ(lines[2], "CONNECT " + origin + " HTTP/1.1");
}

}  // namespace
}  // namespace quillane::testing
