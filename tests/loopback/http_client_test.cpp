// The shared HTTP client against the reference service on 127.0.0.1.

#include "core/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "core/url_util.hpp"
#include "reference_service.hpp"
#include "temp_dir.hpp"
#include "test_proxy.hpp"

namespace quillane::http {
namespace {

using boost::asio::ip::tcp;
using quillane::testing::RecordedRequest;
using quillane::testing::ReferenceService;
using quillane::testing::ServiceOptions;
using quillane::testing::TestProxy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Upper bound for every wait in these tests. It is far above the 1 s and 4 s client limits, so a
// client limit always ends first unless a coroutine truly hangs.
constexpr auto test_deadline = std::chrono::seconds(20);

// Limits short enough for tests that wait for them; never the machine's proxy.
Settings short_limits() {
    // An engaged but empty ProxySettings means no proxy. A disengaged one (reset, see the proxy
    // test) makes the client read the environment instead.
    Settings s;
    s.request_timeout = 1s;
    s.long_request_timeout = 4s;
    s.connect_timeout = 1s;
    s.proxy = ProxySettings{};
    return s;
}

using quillane::testing::read_file;

// PEM of the CA that signs the TLS reference service; clients trust it only through
// Settings::extra_root_pem.
std::string test_ca() { return read_file(quillane::testing::test_ca_pem_path()); }

// Runs one coroutine on ctx until it ends; throws at the test deadline.
template <class F>
auto run(asio::io_context& ctx, F make) {
    using T = typename std::invoke_result_t<F&>::value_type;
    // Both are written by the completion handler and read by drive once run_for has returned, all
    // on this thread.
    std::exception_ptr error;
    bool done = false;
    // restart is needed because an earlier run left ctx stopped. run_for returns as soon as ctx
    // has no work or at the deadline, so done is false only when the coroutine is still pending.
    auto drive = [&] {
        ctx.restart();
        ctx.run_for(test_deadline);
        if (!done) throw std::runtime_error("coroutine did not finish before the test deadline");
        if (error) std::rethrow_exception(error);
    };
    // co_spawn's completion gets a null exception_ptr on success and the thrown exception
    // otherwise.
    auto finished = [&](std::exception_ptr e) {
        error = e;
        done = true;
    };
    // The value of a non-void coroutine goes into an optional from an inner coroutine, so T needs
    // no default constructor. The optional is engaged whenever drive returns without throwing,
    // because emplace runs before completion.
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx, make(), finished);
        drive();
    } else {
        std::optional<T> result;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await make()); }, finished);
        drive();
        return std::move(*result);
    }
}

// Status and whole body of one finished exchange, so tests can check both after the coroutine has
// ended.
struct Exchange {
    int status = 0;
    std::string body;
};

// Sends and reads the whole body as text.
asio::awaitable<Result<Exchange>> exchange(HttpClient& client, Request request) {
    // A send error (nothing usable came back) and a body error are both passed on as their error
    // text; a 4xx or 5xx status is still a successful Exchange.
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return fail(reply.error());
    auto body = co_await reply->read_text();
    if (!body) co_return fail(body.error());
    co_return Exchange{reply->status(), std::move(*body)};
}

// The request is moved into exchange inside the lambda, which co_spawn calls exactly once.
Result<Exchange> exchange_now(asio::io_context& ctx, HttpClient& client, Request request) {
    return run(ctx, [&] { return exchange(client, std::move(request)); });
}

// Names in the order the service recorded them, duplicates kept; tests compare them unordered.
std::vector<std::string> header_names(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    return names;
}

// Exact, case-sensitive comparison; the names listed in the tests are lower case.
bool has_header(const RecordedRequest& r, std::string_view name) {
    for (const auto& header : r.headers) {
        if (header.first == name) return true;
    }
    return false;
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // The old value is captured before anything is changed, so the destructor restores it. A
    // variable that was unset is unset again, and one that was set to an empty string gets the
    // empty string back.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // The overwrite flag 1 replaces a value that is already set.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Every proxy variable, cleared for one scope.
struct CleanProxyEnvironment {
    // Both spellings of each variable are cleared, because the client reads lower and upper case
    // alike. The array is destroyed in reverse order, and each element restores its own variable.
    ScopedEnv vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                         {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                         {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

// A TCP relay in front of a port that counts the connections it accepts and
// those the client side has closed: connection reuse as a server sees it.
class CountingRelay {
public:
    // Binding to port 0 lets the kernel pick a free port, which base_url reports. The accept loop
    // is queued before the thread starts running ctx_.
    explicit CountingRelay(std::uint16_t target_port)
        : target_(asio::ip::make_address("127.0.0.1"), target_port),
          acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // stop abandons the pending accept and pump coroutines; the join must come before the members
    // they use are destroyed.
    ~CountingRelay() {
        ctx_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Atomic loads, because the counters are updated on the relay's own thread.
    int accepted() const { return accepted_; }
    int closed_by_client() const { return closed_by_client_; }

private:
    // Each accepted client gets a fresh upstream connection and two pumps, one per direction, so
    // one relayed connection matches exactly one accepted count.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            ++accepted_;
            auto upstream = std::make_shared<tcp::socket>(ctx_);
            co_await upstream->async_connect(target_, asio::use_awaitable);
            asio::co_spawn(ctx_, pump(client, upstream, true), asio::detached);
            asio::co_spawn(ctx_, pump(upstream, client, false), asio::detached);
        }
    }
    // The shared pointers keep both sockets alive until both pumps have ended. The buffer lives in
    // the coroutine frame, not on a thread stack.
    asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool from_client) {
        char buffer[16384];
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n =
                co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(*to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        // Counted whenever the client-to-upstream pump ends, whether its read saw the client's EOF
        // or an error occurred. Half-closing the other socket passes the end on, so the peer sees
        // EOF as well.
        if (from_client) ++closed_by_client_;
        to->shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::io_context ctx_;
    tcp::endpoint target_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_client_{0};
};

// A listening socket on 127.0.0.1 that never accepts, its backlog filled, so
// the kernel drops further SYNs and a connect attempt gets no answer at all.
class UnansweredListener {
public:
    // reuse_address is false and listen(0) asks for the smallest backlog. Nothing is ever
    // accepted, so each filler connection occupies a backlog slot until one gets no handshake
    // within 200 ms.
    UnansweredListener() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false) {
        acceptor_.listen(0);
        const auto endpoint = acceptor_.local_endpoint();
        for (int i = 0; i < 64; ++i) {
            auto socket = std::make_unique<tcp::socket>(ctx_);
            bool connected = false;
            // The handler sets connected only on success. A connect still pending after run_for
            // means the kernel has stopped answering SYNs.
            socket->async_connect(endpoint, [&](boost::system::error_code ec) { connected = !ec; });
            ctx_.restart();
            ctx_.run_for(std::chrono::milliseconds(200));
            // Fillers stay open for the object's lifetime, keeping the backlog full.
            fillers_.push_back(std::move(socket));
            if (!connected) {
                full_ = true;
                break;
            }
        }
    }
    // False if all 64 attempts connected; the connect test then refuses to run.
    bool full() const { return full_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::vector<std::unique_ptr<tcp::socket>> fillers_;
    bool full_ = false;
};

// Members are built in declaration order: the proxy variables are cleared before the service
// starts, and base is read from a service that already exists.
class HttpClientTest : public ::testing::Test {
protected:
    // Declared first, destroyed last: clients post their final completions here.
    asio::io_context ctx;
    CleanProxyEnvironment clean_env;
    ReferenceService service;
    std::string base = service.base_url();
};

// ---------------------------------------------------------------------------
// What goes on the wire

TEST_F(HttpClientTest, SendsExactlyTheRequestsHeadersAndBodies) {
    // One client serves every case in turn. clear_records before each case makes requests() hold
    // exactly that case's request.
    HttpClient client(short_limits());
    json::Value value = json::Value::object();
    // Keys are set as b then a, but the expected body lists a first. The é stays raw UTF-8, the
    // newline is escaped and the slash is not.
    value["b"] = "é/\n";
    value["a"] = 1;
    // The explicit length 10 keeps the embedded NUL and the bytes after it.
    const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    const std::string large(3 << 20, 'z');  // past libcurl's 1 MiB "Expect: 100-continue" threshold

    struct Case {
        const char* name;
        Request request;
        std::string method;
        std::vector<std::string> headers;  // names, lower case
        std::string content_type;
        std::string authorization;
        std::string body;
    };
    std::vector<Case> cases;
    // A GET sends no content-length or content-type, and the query, including %2F, reaches the
    // service unchanged.
    cases.push_back(
        {"get", Request(Method::get, base + "/test/echo?a=1&b=%2F"), "GET", {"host", "accept"}, "", "", ""});
    cases.push_back({"json text with bearer",
                     Request(Method::post, base + "/test/echo").bearer("tok-1").json_body(R"({"k":"v"})"),
                     "POST",
                     {"host", "accept", "authorization", "content-type", "content-length"},
                     "application/json",
                     "Bearer tok-1",
                     R"({"k":"v"})"});
    cases.push_back({"json value",
                     Request(Method::post, base + "/test/echo").json_value(value),
                     "POST",
                     {"host", "accept", "content-type", "content-length"},
                     "application/json",
                     "",
                     "{\"a\":1,\"b\":\"é/\\n\"}"});
    cases.push_back({"raw bytes",
                     Request(Method::post, base + "/test/echo").body(png, "image/png"),
                     "POST",
                     {"host", "accept", "content-type", "content-length"},
                     "image/png",
                     "",
                     png});
    // The type given to body() survives a later json_body, which replaces only the bytes.
    cases.push_back({"explicit content type kept for json",
                     Request(Method::post, base + "/test/echo").body("x", "text/plain").json_body("[1]"),
                     "POST",
                     {"host", "accept", "content-type", "content-length"},
                     "text/plain",
                     "",
                     "[1]"});
    // A POST with no body still announces content-length, but sends no content-type.
    cases.push_back({"post without body",
                     Request(Method::post, base + "/test/echo").bearer("t"),
                     "POST",
                     {"host", "accept", "authorization", "content-length"},
                     "",
                     "Bearer t",
                     ""});
    // Unlike the bodiless POST, a bodiless DELETE sends no content-length.
    cases.push_back({"delete",
                     Request(Method::delete_, base + "/test/echo").bearer("t"),
                     "DELETE",
                     {"host", "accept", "authorization"},
                     "",
                     "Bearer t",
                     ""});
    // The expected names leave out expect, so a 3 MiB upload must go without a 100-continue wait;
    // long_request gives it the 4 s limit.
    cases.push_back({"large upload",
                     Request(Method::post, base + "/test/echo").body(large, "image/png").long_request(),
                     "POST",
                     {"host", "accept", "content-type", "content-length"},
                     "image/png",
                     "",
                     large});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_records();
        // The target is read before the request is moved. For the get case it is
        // "/test/echo?a=1&b=%2F".
        const std::string target = c.request.url().substr(base.size());
        const auto got = exchange_now(ctx, client, std::move(c.request));
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->status, 200);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        const RecordedRequest& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, target);
        EXPECT_THAT(header_names(r), UnorderedElementsAreArray(c.headers));
        EXPECT_EQ(r.header("accept"), "*/*");
        EXPECT_EQ(r.header("content-type"), c.content_type);
        EXPECT_EQ(r.header("authorization"), c.authorization);
        // A plain boolean, so that a mismatch prints only the size and not 3 MiB of text.
        EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
    }
}

// ---------------------------------------------------------------------------
// Failures and their texts

TEST_F(HttpClientTest, BuilderErrorsComeBeforeAnythingIsSent) {
    // The error text is the bare "builder error" when no URL could be parsed. When an http URL
    // parsed but its scheme or a header value is refused, the URL is appended.
    HttpClient client(short_limits());
    struct Case {
        const char* name;
        Request request;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty server URL", Request(Method::get, "/api/v1/clipboard/history?limit=50"), "builder error"});
    cases.push_back({"nothing at all", Request(Method::post, ""), "builder error"});
    cases.push_back({"no host", Request(Method::get, "http://:80/test/echo"), "builder error"});
    cases.push_back({"not a URL", Request(Method::get, "not a url"), "builder error"});
    cases.push_back(
        {"other scheme", Request(Method::get, "ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)"});
    cases.push_back({"token with a line feed", Request(Method::get, base + "/test/echo").bearer("a\nb"),
                     "builder error for url (" + base + "/test/echo)"});
    cases.push_back({"token with DEL", Request(Method::get, base + "/test/echo").bearer("a\x7f"),
                     "builder error for url (" + base + "/test/echo)"});
    cases.push_back({"content type with CR LF",
                     Request(Method::post, base + "/test/echo").body("x", "text/plain\r\nX-Evil: 1"),
                     "builder error for url (" + base + "/test/echo)"});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = exchange_now(ctx, client, std::move(c.request));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
    }
    // Every case above was refused before any connection, so the service recorded nothing.
    EXPECT_THAT(service.requests(), IsEmpty());

    // A tab and bytes above 127 are valid in a header value.
    const auto fine = exchange_now(ctx, client, Request(Method::get, base + "/test/echo").bearer("a\tb\xc3\xa9"));
    ASSERT_TRUE(fine.ok()) << fine.error();
}

TEST_F(HttpClientTest, NoReplyHeadIsASendingError) {
    HttpClient client(short_limits());
    // The service reads the request and never answers: the whole-exchange limit.
    auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/stall"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error sending request for url (" + base + "/test/stall)");

    // Nobody listening.
    service.stop();
    // A refused connection ends in the same text as the unanswered request above.
    got = exchange_now(ctx, client, Request(Method::post, base + "/api/v1/auth/login").json_body("{}"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error sending request for url (" + base + "/api/v1/auth/login)");
}

TEST_F(HttpClientTest, ConnectLimitAppliesToLongRequestsToo) {
    UnansweredListener silent;
    // Without a full backlog the connect would succeed, and the limit under test would never be
    // reached.
    ASSERT_TRUE(silent.full()) << "could not fill the listen backlog";
    Settings settings = short_limits();
    settings.request_timeout = 15s;  // only the 1 s connect limit can end these within the test deadline
    settings.long_request_timeout = 15s;
    HttpClient client(settings);
    const std::string url = silent.base_url() + "/api/v1/ai/transform";
    // The 15 s limits leave only the 1 s connect limit, which must also hold when the long flag
    // raises the whole-exchange limit.
    for (const bool long_request : {false, true}) {
        SCOPED_TRACE(long_request ? "long request" : "standard request");
        Request request(Method::post, url);
        request.json_body("{}");
        if (long_request) request.long_request();
        const auto got = exchange_now(ctx, client, std::move(request));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "error sending request for url (" + url + ")");
    }
}

TEST_F(HttpClientTest, LimitReachedWhileReadingTheBodyIsABodyError) {
    HttpClient client(short_limits());
    // Head at once, then one byte a second: 2 s of body.
    const std::string url = base + "/test/slow-body?seconds=2";

    // ASSERT macros expand to a plain return, which a coroutine cannot use, so EXPECT plus an
    // explicit co_return guards the later steps.
    run(ctx, [&]() -> asio::awaitable<void> {
        auto reply = co_await client.send(Request(Method::get, url));
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply) co_return;
        EXPECT_EQ(reply->status(), 200);
        const auto body = co_await reply->read_bytes();
        EXPECT_FALSE(body.ok());
        if (!body) {
            EXPECT_EQ(body.error(), "request or response body error");
        }
    });

    // The long limit replaces the standard one for the whole exchange.
    const auto got = exchange_now(ctx, client, Request(Method::get, url).long_request());
    ASSERT_TRUE(got.ok()) << got.error();
    // Two seconds at a byte a second gives 2 bytes. This fits in the 4 s long limit but not in the
    // 1 s standard one above.
    EXPECT_EQ(got->body.size(), 2u);
}

TEST_F(HttpClientTest, StatusesAreRepliesWithTheirStandardTexts) {
    HttpClient client(short_limits());
    struct Case {
        int status;
        std::string text;
    };
    // Reasons that are not standard read "<unknown status code>". is_success holds only below 300,
    // so here only for 200.
    for (const auto& c :
         {Case{200, "200 OK"}, Case{401, "401 Unauthorized"}, Case{404, "404 Not Found"},
          Case{413, "413 Payload Too Large"}, Case{418, "418 I'm a teapot"}, Case{499, "499 <unknown status code>"},
          Case{500, "500 Internal Server Error"}, Case{599, "599 <unknown status code>"}}) {
        SCOPED_TRACE(c.status);
        run(ctx, [&]() -> asio::awaitable<void> {
            auto reply = co_await client.send(
                Request(Method::get, base + "/test/status/" + std::to_string(c.status) + "?body=b"));
            EXPECT_TRUE(reply.ok()) << reply.error();
            if (!reply) co_return;
            EXPECT_EQ(reply->status(), c.status);
            EXPECT_EQ(reply->status_text(), c.text);
            EXPECT_EQ(reply->is_success(), c.status < 300);
            // An error status still carries a readable body, here "b".
            EXPECT_EQ(co_await reply->read_text_or_empty(), "b");
        });
    }
}

TEST_F(HttpClientTest, ErrorBodyTextReplacesInvalidUtf8) {
    HttpClient client(short_limits());
    const std::string raw =
        "\xff\xfe"
        "bad \xc3\x28 end \xe2\x82";
    // encode_path_segment carries the raw bytes through the query unchanged.
    const std::string url = base + "/test/status/500?body=" + encode_path_segment(raw);
    run(ctx, [&]() -> asio::awaitable<void> {
        auto reply = co_await client.send(Request(Method::get, url));
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply) co_return;
        EXPECT_EQ(reply->status_text(), "500 Internal Server Error");
        // Each invalid sequence becomes U+FFFD (EF BF BD). \xff and \xfe give one each, the lone
        // \xc3 gives one and the '(' after it is kept, and the truncated \xe2\x82 at the end gives
        // a single one.
        EXPECT_EQ(co_await reply->read_text_or_empty(),
                  "\xef\xbf\xbd\xef\xbf\xbd"
                  "bad \xef\xbf\xbd( end \xef\xbf\xbd");
    });
    // read_bytes returns the bytes as sent, with no replacement.
    const auto bytes = run(ctx, [&]() -> asio::awaitable<Result<std::string>> {
        auto reply = co_await client.send(Request(Method::get, url));
        if (!reply) co_return fail(reply.error());
        auto bytes = co_await reply->read_bytes();
        co_return bytes;
    });
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, raw);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAtMostTenTimes) {
    HttpClient client(short_limits());
    // The chain that starts at /test/redirect/10 takes ten follows and ends at /test/redirect/0,
    // which must be reached exactly once.
    auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/redirect/10"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(service.requests_to("/test/redirect/0").size(), 1u);

    got = exchange_now(ctx, client, Request(Method::get, base + "/test/redirect/11"));
    ASSERT_FALSE(got.ok());
    // The error names the URL that was asked for, not the hop where the chain stopped.
    EXPECT_EQ(got.error(), "error following redirect for url (" + base + "/test/redirect/11)");

    // A redirect to a scheme the client does not speak is an invalid redirect.
    const std::string to_ftp = base + "/test/redirect-to?url=" + encode_path_segment("ftp://127.0.0.1/x");
    got = exchange_now(ctx, client, Request(Method::get, to_ftp));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error following redirect for url (" + to_ftp + ")");

    // A good redirect to a server that is not there fails like any connection.
    ReferenceService gone;
    const std::string gone_url = gone.base_url() + "/test/echo";
    gone.stop();
    const std::string to_gone = base + "/test/redirect-to?url=" + encode_path_segment(gone_url);
    got = exchange_now(ctx, client, Request(Method::get, to_gone));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error sending request for url (" + to_gone + ")");
}

TEST_F(HttpClientTest, AuthorizationNeverFollowsToAnotherHostOrFromHttpsToHttp) {
    Settings settings = short_limits();
    settings.extra_root_pem = test_ca();
    HttpClient client(settings);
    ReferenceService tls(ServiceOptions{.tls = true});
    // The same server under another host name, which counts as another host.
    const std::string localhost_base = "http://localhost:" + std::to_string(service.port());

    struct Case {
        const char* name;
        ReferenceService* first;
        std::string url;
        bool authorization_kept;
    };
    const std::vector<Case> cases = {
        {"same host", &service, base + "/test/redirect/2", true},
        {"127.0.0.1 to localhost", &service,
         base + "/test/redirect-to?url=" + encode_path_segment(localhost_base + "/test/echo"), false},
        {"https to http", &tls, tls.base_url() + "/test/redirect-to?url=" + encode_path_segment(base + "/test/echo"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_records();
        tls.clear_records();
        const auto got = exchange_now(ctx, client, Request(Method::get, c.url).bearer("secret-token"));
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->status, 200);
        const auto first = c.first->requests();
        ASSERT_FALSE(first.empty());
        // The first request, before any redirect, always carries the token.
        EXPECT_EQ(first.front().header("authorization"), "Bearer secret-token");
        // The last hop is /test/redirect/0 for the chain and /test/echo otherwise. Both land on
        // the plain service, including the https-to-http case.
        const auto last =
            service.requests_to(c.url.find("/test/redirect/") != std::string::npos ? "/test/redirect/0" : "/test/echo");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(has_header(last[0], "authorization"), c.authorization_kept);
    }
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(HttpClientTest, OnlyTheBuiltInRootsAreTrusted) {
    ReferenceService tls(ServiceOptions{.tls = true});
    const std::string url = tls.base_url() + "/test/echo";
    {
        // The test CA is not a public root. Pointing OpenSSL's and curl's
        // usual variables at it must not matter either.
        ScopedEnv cert_file("SSL_CERT_FILE", std::string(quillane::testing::test_ca_pem_path()));
        ScopedEnv cert_dir("SSL_CERT_DIR",
                           std::filesystem::path(quillane::testing::test_ca_pem_path()).parent_path().string());
        ScopedEnv curl_bundle("CURL_CA_BUNDLE", std::string(quillane::testing::test_ca_pem_path()));
        // Built inside the scope while the variables are set; the test CA must still not be
        // trusted.
        HttpClient client(short_limits());
        const auto got = exchange_now(ctx, client, Request(Method::get, url));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), "error sending request for url (" + url + ")");
    }
    Settings settings = short_limits();
    settings.extra_root_pem = test_ca();
    HttpClient trusting(settings);
    // With extra_root_pem the certificate must verify under both the IP address and the localhost
    // host name.
    for (const std::string& u : {url, "https://localhost:" + std::to_string(tls.port()) + "/test/echo"}) {
        SCOPED_TRACE(u);
        const auto got = exchange_now(ctx, trusting, Request(Method::get, u));
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->status, 200);
    }
}

TEST_F(HttpClientTest, ClientThatCannotBeBuiltRefusesEveryRequest) {
    Settings settings = short_limits();
    // PEM armour around text that is not base64, so building the client fails.
    settings.extra_root_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    HttpClient client(settings);
    // A failed build is reported here and again by every send, and nothing is ever sent.
    const auto status = client.build_status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "failed to build HTTP client");
    const auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/echo"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "failed to build HTTP client");
    EXPECT_THAT(service.requests(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Reading the body

struct Token {
    std::string device_token;
};

// The field list opens the record, so field(0) is device_token. A failure to open or a value that
// is not a string is an error, which read_json reports as "error decoding response body".
Result<Token> token_from_value(const json::Value& v) {
    auto record = json::RecordView::open(v, {"device_token"});
    if (!record) return fail(record.error());
    auto token = json::required_string(record->field(0));
    if (!token) return fail(token.error());
    return Token{*token};
}

TEST_F(HttpClientTest, JsonBodiesAreParsedStrictlyAndDecoded) {
    HttpClient client(short_limits());
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> token;  // absent: "error decoding response body"
    };
    // The array form matches fields by position, so ["t2"] gives t2. Blanks after the value are
    // allowed, but a repeated key or any other trailing text is refused.
    const std::vector<Case> cases = {
        {"object", R"({"device_token":"t1","other":2})", "t1"},
        {"array form and trailing blanks", "[\"t2\"] \r\n\t", "t2"},
        {"repeated key", R"({"device_token":"a","device_token":"b"})", std::nullopt},
        {"text after the value", R"({"device_token":"a"} x)", std::nullopt},
        {"missing field", R"({"token":"a"})", std::nullopt},
        {"wrong type", R"({"device_token":5})", std::nullopt},
        {"not JSON", "<html>bad gateway</html>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run(ctx, [&]() -> asio::awaitable<Result<Token>> {
            auto reply = co_await client.send(
                Request(Method::get, base + "/test/status/200?body=" + encode_path_segment(c.body)));
            if (!reply) co_return fail(reply.error());
            auto token = co_await reply->read_json(token_from_value);
            co_return token;
        });
        if (c.token) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->device_token, *c.token);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), "error decoding response body");
        }
    }
}

TEST_F(HttpClientTest, TheBodyIsReadOnce) {
    HttpClient client(short_limits());
    run(ctx, [&]() -> asio::awaitable<void> {
        // The query carries "[1,2]" percent-encoded; a 404 body still parses as JSON.
        auto reply = co_await client.send(Request(Method::get, base + "/test/status/404?body=%5B1%2C2%5D"));
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply) co_return;
        const auto value = co_await reply->read_json();
        EXPECT_TRUE(value.ok());
        if (value) {
            EXPECT_EQ(json::dump(*value), "[1,2]");
        }
        // read_json has used up the body: read_bytes now fails and read_text_or_empty gives "".
        const auto again = co_await reply->read_bytes();
        EXPECT_FALSE(again.ok());
        if (!again) {
            EXPECT_EQ(again.error(), "request or response body error");
        }
        EXPECT_EQ(co_await reply->read_text_or_empty(), "");
    });
}

TEST_F(HttpClientTest, ABodySinkGetsTheBodyOfASuccessfulReplyAsItArrives) {
    HttpClient client(short_limits());
    // The sink runs on the client's thread; the pieces are read here only
    // after the body read has completed.
    auto sink_into = [](std::shared_ptr<std::vector<std::string>> pieces, std::size_t refuse_after = SIZE_MAX) {
        return [pieces, refuse_after](std::string_view piece) {
            pieces->emplace_back(piece);
            return pieces->size() <= refuse_after;
        };
    };
    auto joined = [](const std::vector<std::string>& pieces) {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    };
    run(ctx, [&]() -> asio::awaitable<void> {
        auto pieces = std::make_shared<std::vector<std::string>>();
        auto reply = co_await client.send(
            Request(Method::get, base + "/test/status/200?body=hello").body_sink(sink_into(pieces)));
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply) co_return;
        // The head announces 5 bytes for "hello".
        EXPECT_EQ(reply->content_length(), std::optional<std::uint64_t>(5));
        const auto body = co_await reply->read_bytes();
        EXPECT_TRUE(body.ok());
        // With a sink, read_bytes succeeds with an empty string, because the bytes went to the
        // sink. "?" would show a failed read.
        EXPECT_EQ(body.value_or("?"), "");
        EXPECT_EQ(joined(*pieces), "hello");

        // Another status: the body is the caller's as usual.
        pieces->clear();
        reply = co_await client.send(
            Request(Method::get, base + "/test/status/404?body=nope").body_sink(sink_into(pieces)));
        EXPECT_TRUE(reply.ok());
        if (!reply) co_return;
        EXPECT_EQ(co_await reply->read_text_or_empty(), "nope");
        // A 404 bypasses the sink; only successful replies stream into it.
        EXPECT_TRUE(pieces->empty());

        // A body sent over two seconds reaches the sink in pieces, not at its end.
        pieces->clear();
        reply = co_await client.send(
            Request(Method::get, base + "/test/slow-body?seconds=2").timeout(20s).body_sink(sink_into(pieces)));
        EXPECT_TRUE(reply.ok());
        if (!reply) co_return;
        EXPECT_TRUE((co_await reply->read_bytes()).ok());
        EXPECT_GE(pieces->size(), 2u);

        // A sink that refuses stops the transfer: the body read fails.
        pieces->clear();
        reply = co_await client.send(
            Request(Method::get, base + "/test/slow-body?seconds=3600").timeout(60s).body_sink(sink_into(pieces, 0)));
        EXPECT_TRUE(reply.ok());
        if (!reply) co_return;
        const auto refused = co_await reply->read_bytes();
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_EQ(refused.error(), "request or response body error");
        }
        EXPECT_EQ(pieces->size(), 1u);
    });
}

TEST_F(HttpClientTest, ABodyOverItsLimitIsRefusedAsItArrives) {
    HttpClient client(short_limits());
    using quillane::testing::GeneratedBody;
    // 64 KiB, that is 65536 bytes.
    constexpr std::uint64_t limit = 64u << 10;
    struct Case {
        const char* name;
        GeneratedBody body;
        bool sink;
        bool refused;
        std::uint64_t most_taken;  // bytes a sink may have had at most
    };
    const std::uint64_t endless = std::uint64_t{1} << 40;  // a TiB: never sent whole
    // A length announced over the limit is refused at the head, so no sink sees a byte (most_taken
    // 0). Without a length, bytes are counted as they arrive, so a sink may get up to the limit
    // first. Exactly the limit is accepted.
    const std::vector<Case> cases = {
        {"announced over the limit, held", {.unit = "x", .bytes = endless}, false, true, 0},
        {"announced over the limit, streamed", {.unit = "x", .bytes = endless}, true, true, 0},
        {"no length, held", {.unit = "x", .bytes = endless, .announce_length = false}, false, true, limit},
        {"no length, streamed", {.unit = "x", .bytes = endless, .announce_length = false}, true, true, limit},
        {"an error reply is limited too",
         {.unit = "x", .bytes = endless, .announce_length = false, .status = 500},
         false,
         true,
         0},
        {"exactly the limit, held", {.unit = "x", .bytes = limit, .announce_length = false}, false, false, limit},
        {"exactly the limit, streamed", {.unit = "x", .bytes = limit}, true, false, limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service sends this generated body on /test/huge instead of its normal reply.
        service.force_generated_body("/test/huge", c.body);
        auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
        Request request(Method::get, base + "/test/huge");
        request.body_limit(limit).timeout(20s);
        if (c.sink)
            request.body_sink([taken](std::string_view piece) {
                *taken += piece.size();
                return true;
            });
        run(ctx, [&]() -> asio::awaitable<void> {
            auto reply = co_await client.send(std::move(request));
            EXPECT_TRUE(reply.ok()) << reply.error();
            if (!reply) co_return;
            // The status is still delivered; only the body read is refused.
            EXPECT_EQ(reply->status(), static_cast<int>(c.body.status));  // the head is still the reply
            const auto body = co_await reply->read_bytes();
            if (c.refused) {
                EXPECT_FALSE(body.ok());
                if (!body) {
                    EXPECT_EQ(body.error(), "response body too large");
                }
            } else {
                EXPECT_TRUE(body.ok()) << body.error();
                if (body) {
                    // Held: 65536 bytes in the body and 0 taken. Streamed: an empty body and 65536
                    // taken. Either way the sum is the limit.
                    EXPECT_EQ(body->size() + *taken, limit);
                }
            }
        });
        // Read after run has returned, when the transfer has ended.
        EXPECT_LE(taken->load(), c.most_taken);
    }

    // Without a limit of its own a request has the default one.
    service.force_generated_body("/test/huge",
                                 {.unit = "x", .bytes = default_body_limit + 1, .announce_length = false});
    auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/huge"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "response body too large");
}

TEST_F(HttpClientTest, AJsonReplyNestingTooDeepIsADecodeError) {
    HttpClient client(short_limits());
    using quillane::testing::GeneratedBody;
    // One level under the limit is read; the limit's depth plus one, and a
    // MiB of "[", are refused without a tree being built.
    const std::string at_limit = std::string(json::max_nesting, '[') + std::string(json::max_nesting, ']');
    service.force_status("/test/json", 200, at_limit);
    auto read = [&] {
        return run(ctx, [&]() -> asio::awaitable<Result<json::Value>> {
            auto reply = co_await client.send(Request(Method::get, base + "/test/json"));
            if (!reply) co_return fail(reply.error());
            co_return co_await reply->read_json();
        });
    };
    EXPECT_TRUE(read().ok());
    // One more level of brackets: max_nesting plus one.
    service.force_status("/test/json", 200, "[" + at_limit + "]");
    auto got = read();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error decoding response body");
    // A MiB of "[" that never closes.
    service.force_generated_body("/test/json", {.unit = "[", .bytes = 1u << 20});
    got = read();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error decoding response body");
}

TEST_F(HttpClientTest, AStallLimitReplacesTheWholeExchangeLimit) {
    HttpClient client(short_limits());  // 1 s for a whole exchange
    // A body of three seconds at a byte a second keeps moving: it is read whole.
    auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/slow-body?seconds=3").stall_limit(2s, 60s));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, "xxx");
    // No byte at all: it fails at the stall limit, long before the cap.
    const std::string url = base + "/test/stall";
    // No head arrives, so the failure is a sending error, not a body error.
    got = exchange_now(ctx, client, Request(Method::get, url).stall_limit(1s, 600s));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "error sending request for url (" + url + ")");
    // The cap holds however the bytes come.
    got = exchange_now(ctx, client, Request(Method::get, base + "/test/slow-body?seconds=3600").stall_limit(5s, 2s));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "request or response body error");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpAlsoAfterARedirect) {
    Settings settings = short_limits();
    settings.extra_root_pem = test_ca();
    HttpClient client(settings);
    ReferenceService tls(ServiceOptions{.tls = true});

    auto got = exchange_now(ctx, client, Request(Method::get, tls.base_url() + "/test/echo").https_only());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);

    const std::string plain = base + "/test/echo";
    got = exchange_now(ctx, client, Request(Method::get, plain).https_only());
    ASSERT_FALSE(got.ok());
    // Plain http is refused before any connection: a builder error.
    EXPECT_EQ(got.error(), "builder error for url (" + plain + ")");

    const std::string to_plain = tls.base_url() + "/test/redirect-to?url=" + encode_path_segment(plain);
    got = exchange_now(ctx, client, Request(Method::get, to_plain).https_only());
    ASSERT_FALSE(got.ok());
    // The https reply redirects to plain http, and the redirect is refused without the plain
    // service being contacted.
    EXPECT_EQ(got.error(), "error following redirect for url (" + to_plain + ")");
    EXPECT_TRUE(service.requests_to("/test/echo").empty());
    // Without the option the same redirect is followed.
    got = exchange_now(ctx, client, Request(Method::get, to_plain));
    ASSERT_TRUE(got.ok()) << got.error();
}

TEST_F(HttpClientTest, AReplyLeftUnreadStopsItsTransfer) {
    HttpClient client(short_limits());
    run(ctx, [&]() -> asio::awaitable<void> {
        // A body that would take an hour: dropping the reply must not wait for it.
        auto reply = co_await client.send(Request(Method::get, base + "/test/slow-body?seconds=3600").timeout(60s));
        EXPECT_TRUE(reply.ok()) << reply.error();
    });
    const auto got = exchange_now(ctx, client, Request(Method::get, base + "/test/echo"));
    ASSERT_TRUE(got.ok()) << got.error();
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(HttpClientTest, ConnectionsAreReusedAndClosedWhenIdle) {
    CountingRelay relay(service.port());
    Settings settings = short_limits();
    // Connections idle for 1 s are closed by the client.
    settings.idle_connection_timeout = 1s;
    HttpClient client(settings);
    for (int i = 0; i < 3; ++i) {
        const auto got =
            exchange_now(ctx, client, Request(Method::post, relay.base_url() + "/test/echo").json_body("{}"));
        ASSERT_TRUE(got.ok()) << got.error();
    }
    // Three exchanges in a row share a single relayed connection.
    EXPECT_EQ(relay.accepted(), 1);

    // Idle past the limit: the client itself closes the connection ...
    EXPECT_TRUE(ReferenceService::wait_until([&] { return relay.closed_by_client() == 1; }, 10s));
    // ... and the next request opens a new one.
    const auto got = exchange_now(ctx, client, Request(Method::get, relay.base_url() + "/test/echo"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(relay.accepted(), 2);
}

TEST_F(HttpClientTest, ARequestQueuedWhileIdleConnectionsCloseIsSent) {
    // The client's thread has taken its queues and is about to close its idle
    // connections when a request comes: the request must not wait for
    // another one to wake the thread.
    asio::io_context late_ctx;
    std::optional<Result<Exchange>> late;
    std::promise<void> queued;
    std::atomic<bool> once{false};
    HttpClient* client_ptr = nullptr;
    Settings settings = short_limits();
    settings.idle_connection_timeout = 1s;
    // The hook runs on the client's thread at the moment it is about to close idle connections,
    // after the first exchange has been idle for 1 s.
    settings.before_idle_close = [&] {
        // Only the first call acts; later idle closes do nothing.
        if (once.exchange(true)) return;
        asio::co_spawn(
            late_ctx,
            [&]() -> asio::awaitable<void> {
                // client_ptr is set before the first exchange, so it is valid by the time the hook
                // runs.
                late.emplace(co_await exchange(*client_ptr, Request(Method::get, base + "/test/echo")));
            },
            asio::detached);
        // Runs the request's coroutine up to its submission, here on the
        // client's own thread: exactly inside the window.
        late_ctx.poll();
        queued.set_value();
    };
    HttpClient client(settings);
    client_ptr = &client;
    ASSERT_TRUE(exchange_now(ctx, client, Request(Method::get, base + "/test/echo")).ok());
    // Waits until the hook has queued the late request; this happens only after the 1 s idle
    // limit.
    ASSERT_EQ(queued.get_future().wait_for(test_deadline), std::future_status::ready);
    // The rest of the late request then runs here. If it was never sent, late stays empty.
    late_ctx.restart();
    late_ctx.run_for(test_deadline);
    ASSERT_TRUE(late.has_value()) << "the request queued in the window was never sent";
    ASSERT_TRUE(late->ok()) << late->error();
    EXPECT_EQ((*late)->status, 200);
}

TEST_F(HttpClientTest, WithoutReuseEveryRequestHasItsOwnConnection) {
    CountingRelay relay(service.port());
    Settings settings = short_limits();
    // With reuse off, each of the three requests opens its own connection, so the relay counts 3.
    settings.reuse_connections = false;
    HttpClient client(settings);
    for (int i = 0; i < 3; ++i) {
        const auto got = exchange_now(ctx, client, Request(Method::get, relay.base_url() + "/test/echo"));
        ASSERT_TRUE(got.ok()) << got.error();
    }
    EXPECT_EQ(relay.accepted(), 3);
}

// ---------------------------------------------------------------------------
// Proxies from the environment

TEST(ProxyFromEnvironment, HonoursBothCasesLowerCaseFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        ProxySettings expected;
    };
    // The expected fields are http, https and no-proxy. An empty value counts as unset, and
    // all_proxy or ALL_PROXY fills only the schemes that have no variable of their own.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"upper-case HTTP_PROXY, which libcurl alone ignores", {{"HTTP_PROXY", "http://p:1"}}, {"http://p:1", "", ""}},
        {"lower-case wins", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, {"http://low:1", "", ""}},
        {"https in either case", {{"HTTPS_PROXY", "http://s:2"}}, {"", "http://s:2", ""}},
        {"ALL_PROXY for both",
         {{"ALL_PROXY", "http://a:3"}, {"https_proxy", "http://s:2"}},
         {"http://a:3", "http://s:2", ""}},
        {"all_proxy before ALL_PROXY",
         {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://a:2"}},
         {"http://a:1", "http://a:1", ""}},
        {"empty counts as unset", {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, {"http://up:1", "", ""}},
        {"NO_PROXY", {{"NO_PROXY", "127.0.0.1,localhost"}}, {"", "", "127.0.0.1,localhost"}},
        {"no_proxy first", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"", "", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // clean is declared before set, so set is destroyed first and clean then restores the
        // outer values.
        CleanProxyEnvironment clean;
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
        EXPECT_EQ(proxy_from_environment(), c.expected);
    }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsUsedUnlessExcluded) {
    TestProxy proxy;
    ReferenceService tls(ServiceOptions{.tls = true});
    const std::string http_url = base + "/test/echo";
    const std::string https_url = tls.base_url() + "/test/echo";
    const std::string host_port = "127.0.0.1:" + std::to_string(tls.port());

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        std::vector<std::string> request_lines;
    };
    const std::vector<Case> cases = {
        {"HTTP_PROXY and HTTPS_PROXY",
         {{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}},
         {"GET " + http_url + " HTTP/1.1", "CONNECT " + host_port + " HTTP/1.1"}},
        {"lower case",
         {{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}},
         {"GET " + http_url + " HTTP/1.1", "CONNECT " + host_port + " HTTP/1.1"}},
        {"ALL_PROXY",
         {{"ALL_PROXY", proxy.url()}},
         {"GET " + http_url + " HTTP/1.1", "CONNECT " + host_port + " HTTP/1.1"}},
        {"NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, {}},
        {"no_proxy", {{"all_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, {}},
        {"no variables", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.clear();
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
        Settings settings = short_limits();
        // With no proxy settings of its own, the client takes them from the environment when it is
        // built, so each case builds a new client.
        settings.proxy.reset();  // from the environment
        settings.extra_root_pem = test_ca();
        HttpClient client(settings);
        // Each case sends the http URL first and then the https one, which is the order of the
        // expected lines.
        for (const auto& url : {http_url, https_url}) {
            const auto got = exchange_now(ctx, client, Request(Method::get, url).bearer("t"));
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->status, 200);
        }
        EXPECT_EQ(proxy.request_lines(), c.request_lines);
    }
}

// ---------------------------------------------------------------------------
// Concurrency and cancellation

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    // 6 threads of 5 requests give 30 expected successes; the stalled request is extra.
    constexpr int threads = 6;
    constexpr int per_thread = 5;
    std::vector<asio::io_context> contexts(threads);  // outlive the client
    HttpClient client(short_limits());
    std::atomic<int> succeeded{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto& own = contexts[t];
            for (int i = 0; i < per_thread; ++i) {
                asio::co_spawn(
                    own,
                    [&, t, i]() -> asio::awaitable<void> {
                        const std::string target = "/test/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
                        auto reply = co_await client.send(Request(Method::get, base + target));
                        if (!reply) co_return;
                        auto body = co_await reply->read_json();
                        // The echo reply is JSON whose target field repeats the request target,
                        // showing that each reply matches its own request.
                        if (body && (*body)["target"] == target) ++succeeded;
                    },
                    asio::detached);
            }
            // One stalled request among them holds up nobody else.
            if (t == 0) {
                asio::co_spawn(
                    own,
                    [&]() -> asio::awaitable<void> {
                        auto reply = co_await client.send(Request(Method::get, base + "/test/stall"));
                        // The stalled request fails at the 1 s limit while the others go through.
                        EXPECT_FALSE(reply.ok());
                    },
                    asio::detached);
            }
            // Each thread runs only its own context, so the completions of its requests are
            // delivered there.
            own.run_for(test_deadline);
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(succeeded, threads * per_thread);
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskStopsTheRequest) {
    Settings settings = short_limits();
    // Raised to 60 s, so only the cancellation can end the stalled request before the test
    // deadline.
    settings.request_timeout = 60s;
    HttpClient client(settings);
    asio::cancellation_signal cancel;
    std::optional<std::string> outcome;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto reply = co_await client.send(Request(Method::get, base + "/test/stall"));
            outcome = reply ? std::string("reply") : reply.error();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
            // An exception from the cancelled co_await leaves outcome unset, so it becomes
            // "aborted". A send that returned an error has already stored its text.
            if (e && !outcome) outcome = "aborted";
        }));
    asio::steady_timer timer(ctx, 200ms);
    timer.async_wait([&](boost::system::error_code) {
        // The cancel is emitted only once the service has the request, so a request that is
        // already in flight is cancelled.
        EXPECT_TRUE(service.wait_for_requests("/test/stall", 1));
        cancel.emit(asio::cancellation_type::terminal);
    });
    ctx.restart();
    ctx.run_for(test_deadline);
    ASSERT_TRUE(outcome.has_value()) << "the cancelled request did not end";
    // Either an error text or "aborted" passes; a reply does not.
    EXPECT_NE(*outcome, "reply");
}

// ---------------------------------------------------------------------------
// The process-wide client

TEST_F(HttpClientTest, ProcessWideClientIsBuiltOnceWithTheConfiguredSettings) {
    Settings settings = short_limits();
    // 1500 ms differs from every other limit here, so it shows which settings the shared client
    // got.
    settings.request_timeout = 1500ms;
    // Must come before the first http_client() call. Eight threads then race to be first, and all
    // must get the same client.
    ASSERT_TRUE(configure_http_client(settings).ok());

    std::vector<HttpClient*> seen(8);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &http_client(); });
    for (auto& c : callers) c.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(http_client().settings().request_timeout, 1500ms);

    // Once the client exists, any further configuration is refused.
    const auto again = configure_http_client(Settings{});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "HTTP client already built");

    const auto got = exchange_now(ctx, http_client(), Request(Method::get, base + "/test/echo"));
    ASSERT_TRUE(got.ok()) << got.error();
}

}  // namespace
}  // namespace quillane::http
