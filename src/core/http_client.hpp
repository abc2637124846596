#pragma once
// The one HTTP client every REST call of the program goes through.
//
// Threads: a client owns one libcurl multi handle driven by its own thread.
// `send` may be awaited from any coroutine on any executor and any thread;
// every completion (reply head, body, error) is posted back to the executor of
// the awaiting coroutine, never run on the client's thread. Nothing here takes
// a lock of the caller's; never hold the `AppState` lock across a `co_await`.
//
// Deadlines: each request has a whole-exchange limit (30 s, or the long limit
// of 120 s for `Request::long_request()`), from the start of connecting until
// the last byte of the body, and a 10 s connect limit. Both are settings so
// tests can shorten them. A request for a large body may instead have a stall
// limit and an overall cap (`Request::stall_limit`).
//
// Body limits: every reply body is held or streamed up to a limit, 4 MiB
// unless the request sets its own (`Request::body_limit`). A final reply whose
// Content-Length announces more is stopped once its head is in, before any of
// its body is taken; a body that grows past the limit is stopped at the piece
// that would cross it. Either way the head is still the reply (its status can
// be read), nothing of the body reaches a sink past the limit, and the body
// read fails with "response body too large".
//
// Failures are texts, exactly these phrases:
//   "builder error"                    the URL does not parse; with " for url (URL)"
//                                      when it parses but is unusable, or a header
//                                      value is invalid. Nothing is sent.
//   "error sending request for url (URL)"     no reply head (refused, DNS, TLS, a limit)
//   "error following redirect for url (URL)"  more than 10 redirects, or a bad one
//   "request or response body error"          the body could not be read whole
//   "response body too large"                 the body is over the request's limit
//   "error decoding response body"            the body is not the expected JSON,
//                                             or nests deeper than json::max_nesting
//   "failed to build HTTP client"             the client could not be built
// URL is the request's URL exactly as given. A status is never an error: the
// caller tests `Reply::status()` itself and writes it with `status_text`.
//
// Cancellation: the operations honour the awaiting coroutine's cancellation
// slot; a cancelled request is stopped and completes with the phrase of the
// stage it was in (sending, or body). Destroying a `Reply` whose body was not
// read stops the transfer too. A request keeps its executor's io_context from
// running out of work; that io_context must outlive the request.
//
// On the wire: HTTP/1.1; "Accept: */*" and no other header of our own (no
// User-Agent, no Accept-Encoding, no cookies); up to 10 redirects followed;
// the Authorization header is sent after a redirect only to the first
// request's scheme, host and port (never to another host, never from https to
// http); TLS 1.2 or 1.3 against the built-in public roots only (the operating
// system's store is never read); proxies from the environment (see
// `proxy_from_environment`); connections kept for reuse and closed once idle
// for 90 s.
//
// Tests: construct an `HttpClient` with their own `Settings` (short limits, an
// extra trusted root, an explicit proxy). Code that uses the process-wide
// `http_client()` can be given short limits with `configure_http_client` before
// the first call of `http_client()`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <openssl/types.h>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quillane::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds request_timeout = 30s;
inline constexpr std::chrono::milliseconds long_request_timeout = 120s;
inline constexpr std::chrono::milliseconds connect_timeout = 10s;
inline constexpr std::chrono::seconds idle_connection_timeout = 90s;
inline constexpr long max_redirects = 10;
// The body limit of every request that sets none: replies of records and
// lists (history, prompts, AI answers, tokens).
inline constexpr std::uint64_t default_body_limit = 4u << 20;

// Where requests go when a proxy is wanted. Empty means a direct connection.
struct ProxySettings {
    std::string http_proxy;   // for http:// URLs
    std::string https_proxy;  // for https:// URLs
    std::string no_proxy;     // hosts reached directly, in curl's NO_PROXY syntax

    bool operator==(const ProxySettings&) const = default;
};

// The proxy from the environment, for each scheme the first non-empty one of
// <scheme>_proxy, <SCHEME>_PROXY, all_proxy, ALL_PROXY; no_proxy, else NO_PROXY.
// (libcurl alone ignores upper-case HTTP_PROXY; this program honours it.)
ProxySettings proxy_from_environment();

struct Settings {
    std::chrono::milliseconds request_timeout = http::request_timeout;
    std::chrono::milliseconds long_request_timeout = http::long_request_timeout;
    std::chrono::milliseconds connect_timeout = http::connect_timeout;
    std::chrono::seconds idle_connection_timeout = http::idle_connection_timeout;
    // Absent: read once from the environment when the client is built.
    std::optional<ProxySettings> proxy;
    // Tests only: one more trusted root (PEM) beside the built-in list.
    std::string extra_root_pem;
    // Benchmarks only: false closes every connection after its request.
    bool reuse_connections = true;
    // Tests only: runs on the client's thread each time it is about to close
    // idle connections, after it has taken the queued requests.
    std::function<void()> before_idle_close;
};

enum class Method { get, post, delete_ };

namespace detail {
struct Transfer;
}

// What a pausing body sink answers for a piece.
enum class SinkAnswer {
    taken,  // the piece is the sink's
    pause,  // not taken: it comes again, with what follows, after a resume
    stop,   // the transfer stops; the body read fails with the body error
};

// Wakes a paused transfer of a pausing sink (see Request::pausing_body_sink).
// Made by the caller, bound to the transfer when it is sent.
class BodyResume {
public:
    // From any thread: the sink gets its pieces again. Nothing when the
    // transfer has ended.
    void operator()() const;

private:
    friend class HttpClient;
    mutable std::mutex mutex_;
    std::weak_ptr<detail::Transfer> transfer_;
};

// One request, built step by step. Nothing is checked until it is sent.
class Request {
public:
    Request(Method method, std::string url);

    // Header "Authorization: Bearer <token>".
    Request& bearer(std::string_view token);
    // A body already written as compact JSON by the program's writers; sent with
    // "Content-Type: application/json" unless a content type is set.
    Request& json_body(std::string compact_json);
    // A generic value, written compact with its keys in ascending byte order.
    Request& json_value(const json::Value& value);
    // Raw bytes with an explicit content type (replaces any earlier body).
    Request& body(std::string bytes, std::string content_type);
    // The whole-exchange limit of the long requests (AI transform, image
    // transfers): the client's `long_request_timeout` instead of `request_timeout`.
    Request& long_request();
    // An explicit whole-exchange limit for this request.
    Request& timeout(std::chrono::milliseconds limit);
    // Instead of a whole-exchange limit: the transfer fails when no body byte
    // has come for `stall` (after the head, or before it once connected), and
    // in any case after `cap`. For large bodies on slow links.
    Request& stall_limit(std::chrono::milliseconds stall, std::chrono::milliseconds cap);
    // The most bytes the reply body may have (see "Body limits" above).
    Request& body_limit(std::uint64_t bytes);
    // Streams the body of a successful (2xx) final reply: each piece goes to
    // `sink` as it arrives instead of being held. The sink runs on the
    // client's own thread, in order, and every call is over before the body
    // read completes; it must be quick (never wait for the caller). Returning
    // false stops the transfer, and the body read then fails with the body
    // error. The body read of a streamed reply gives the empty text; other
    // replies' bodies are held as usual.
    Request& body_sink(std::function<bool(std::string_view piece)> sink);
    // As body_sink, but the sink may also refuse a piece for now (a writer
    // that is behind): the transfer waits, its stall limit too, until
    // `resume` is called, and then offers that piece again.
    Request& pausing_body_sink(std::function<SinkAnswer(std::string_view piece)> sink,
                               std::shared_ptr<BodyResume> resume);
    // Called on the client's thread once the final reply's head is in, with
    // its status and announced length, before any piece of its body reaches
    // a sink (and before `send` completes). It must be quick, as a sink.
    Request& head_observer(std::function<void(int status, std::optional<std::uint64_t> content_length)> observer);
    // Refuses any scheme but https, for the request and every redirect
    // ("builder error for url (URL)" for the request, "error following
    // redirect for url (URL)" for a redirect to another scheme).
    Request& https_only();

    Method method() const { return method_; }
    const std::string& url() const { return url_; }

private:
    friend class HttpClient;
    enum class Limit { standard, long_request, explicit_value };

    Method method_;
    std::string url_;
    std::optional<std::string> bearer_;
    std::optional<std::string> body_;
    std::optional<std::string> content_type_;
    Limit limit_ = Limit::standard;
    std::chrono::milliseconds explicit_limit_{0};
    std::optional<std::chrono::milliseconds> stall_;
    std::uint64_t body_limit_ = default_body_limit;
    std::function<SinkAnswer(std::string_view)> sink_;
    std::shared_ptr<BodyResume> resume_;
    std::function<void(int, std::optional<std::uint64_t>)> head_observer_;
    bool https_only_ = false;
};

namespace detail {
class Engine;
struct RootStore;
}  // namespace detail

// A reply whose head has arrived. The body is read at most once, by one of the
// read operations; a second read fails with the body error. Move-only.
class Reply {
public:
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    int status() const { return status_; }
    bool is_success() const { return status_ >= 200 && status_ <= 299; }
    // "404 Not Found", see `status_text(int)`.
    std::string status_text() const;
    // The length the final reply's Content-Length announced, if any.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The whole body as bytes.
    asio::awaitable<Result<std::string>> read_bytes();
    // The whole body as UTF-8 text, each invalid sequence replaced by U+FFFD.
    asio::awaitable<Result<std::string>> read_text();
    // As read_text, but the empty text when the body cannot be read: the form
    // error messages quote a reply body in.
    asio::awaitable<std::string> read_text_or_empty();
    // The whole body parsed strictly (json::parse_text) as one JSON value.
    asio::awaitable<Result<json::Value>> read_json();
    // The whole body parsed as a record's text (json::parse_record_text: a
    // repeated key counts only where the record reads it), then decoded by
    // `decode` (const json::Value&) -> Result<T>; a failure of either is
    // "error decoding response body".
    template <class Decoder>
    auto read_json(Decoder decode) -> asio::awaitable<std::invoke_result_t<Decoder&, const json::Value&>>;

private:
    friend class detail::Engine;
    Reply(std::shared_ptr<detail::Transfer> transfer, int status, std::optional<std::uint64_t> content_length);
    asio::awaitable<Result<json::Value>> read_json_with(Result<json::Value> (*parse)(std::string_view));

    std::shared_ptr<detail::Transfer> transfer_;
    int status_ = 0;
    std::optional<std::uint64_t> content_length_;
};

class HttpClient {
public:
    // Never throws; when building fails (libcurl or its thread cannot be set
    // up, or `extra_root_pem` holds no certificate), every request fails with
    // "failed to build HTTP client".
    explicit HttpClient(Settings settings = {});
    // Stops the client's thread; requests still under way fail. Destroy a
    // client only while the executors that await its requests still exist.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Succeeds unless building failed ("failed to build HTTP client").
    Status build_status() const;
    const Settings& settings() const { return settings_; }
    // The proxy in effect (Settings::proxy, or the environment's at build time).
    const ProxySettings& proxy() const { return proxy_; }

    // Sends the request and waits for the head of the final reply (after
    // redirects). Safe to call from any thread, concurrently.
    asio::awaitable<Result<Reply>> send(Request request);

private:
    Settings settings_;
    ProxySettings proxy_;
    std::string roots_pem_;                     // built-in roots + the extra one, PEM
    std::shared_ptr<detail::RootStore> roots_;  // the same, parsed once
    std::shared_ptr<detail::Engine> engine_;
};

// Fixes the settings of the process-wide client. Only before its first use:
// fails with "HTTP client already built" afterwards.
Status configure_http_client(Settings settings);

// The process-wide client, built on first use from any thread (concurrent
// first calls wait for the one build) and never destroyed. If building
// failed, every request fails with "failed to build HTTP client".
HttpClient& http_client();

// The built-in public roots as PEM text (the Mozilla root programme, compiled
// in), for other TLS clients of the program that must trust the same list.
std::string_view builtin_root_certificates();

// Makes a complete store of trusted roots safe to share between handshakes on
// several threads: OpenSSL fills some fields of a certificate lazily, on its
// first use in a check (its cached extensions, among them the key
// identifiers that issuer matching compares), and a handshake on one thread
// would read them while another writes them. This fills them now, for every
// certificate in the store. Call it once the store is complete and before it
// is shared.
void settle_trusted_store(X509_STORE* store);

// The standard reason phrase of a status code; empty when it has none.
std::string_view reason_phrase(int code);
// The three-digit code, a blank and the reason phrase, or "<unknown status
// code>" for a code without one: "404 Not Found", "499 <unknown status code>".
std::string status_text(int code);

namespace error_text {
inline constexpr std::string_view builder = "builder error";
inline constexpr std::string_view sending = "error sending request";
inline constexpr std::string_view redirect = "error following redirect";
inline constexpr std::string_view body = "request or response body error";
inline constexpr std::string_view decode = "error decoding response body";
inline constexpr std::string_view too_large = "response body too large";
inline constexpr std::string_view build_failed = "failed to build HTTP client";
}  // namespace error_text

template <class Decoder>
auto Reply::read_json(Decoder decode) -> asio::awaitable<std::invoke_result_t<Decoder&, const json::Value&>> {
    auto value = co_await read_json_with(json::parse_record_text);
    if (!value) co_return fail(value.error());
    auto decoded = decode(std::as_const(*value));
    if (!decoded) co_return fail(std::string(error_text::decode));
    co_return std::move(decoded);
}

}  // namespace quillane::http
