#include "core/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"

namespace quillane::http {

namespace detail {
// Generated at build time from the Mozilla root programme (cmake/embed_ca.cmake).
extern const unsigned char builtin_roots_pem[];
extern const std::size_t builtin_roots_pem_size;
}  // namespace detail

namespace {

std::string with_url(std::string_view phrase, const std::string& url) {
    std::string out(phrase);
    out.append(" for url (").append(url).append(")");
    return out;
}

// RFC 9110 field-value bytes as the program accepts them: no control
// characters other than horizontal tab, no DEL.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(s[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = environment(name);
        if (!value.empty()) return value;
    }
    return {};
}

// Adds every certificate of a PEM text to the store; how many were added.
int add_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
    }
    BIO_free(bio);
    return count;
}

bool global_init_ok() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

std::string_view builtin_root_certificates() {
    return {reinterpret_cast<const char*>(detail::builtin_roots_pem), detail::builtin_roots_pem_size};
}

void settle_trusted_store(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Purpose -1 checks nothing and only caches the extensions.
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_check_purpose(cert, -1, 0);
    }
}

// ---------------------------------------------------------------------------
// Reason phrases

std::string_view reason_phrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

std::string status_text(int code) {
    std::string out = std::to_string(code);
    out.push_back(' ');
    const std::string_view phrase = reason_phrase(code);
    out.append(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
    return out;
}

// ---------------------------------------------------------------------------
// Proxy

ProxySettings proxy_from_environment() {
    ProxySettings proxy;
    proxy.http_proxy = first_set({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    proxy.https_proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    proxy.no_proxy = first_set({"no_proxy", "NO_PROXY"});
    return proxy;
}

// ---------------------------------------------------------------------------
// Request

Request::Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

Request& Request::bearer(std::string_view token) {
    bearer_ = std::string(token);
    return *this;
}

Request& Request::json_body(std::string compact_json) {
    body_ = std::move(compact_json);
    if (!content_type_) content_type_ = "application/json";
    return *this;
}

Request& Request::json_value(const json::Value& value) { return json_body(json::dump(value)); }

Request& Request::body(std::string bytes, std::string content_type) {
    body_ = std::move(bytes);
    content_type_ = std::move(content_type);
    return *this;
}

Request& Request::long_request() {
    limit_ = Limit::long_request;
    return *this;
}

Request& Request::timeout(std::chrono::milliseconds limit) {
    limit_ = Limit::explicit_value;
    explicit_limit_ = limit;
    return *this;
}

Request& Request::stall_limit(std::chrono::milliseconds stall, std::chrono::milliseconds cap) {
    limit_ = Limit::explicit_value;
    explicit_limit_ = cap;
    stall_ = stall;
    return *this;
}

Request& Request::body_limit(std::uint64_t bytes) {
    body_limit_ = bytes;
    return *this;
}

Request& Request::body_sink(std::function<bool(std::string_view piece)> sink) {
    sink_ = [sink = std::move(sink)](std::string_view piece) {
        return sink(piece) ? SinkAnswer::taken : SinkAnswer::stop;
    };
    resume_.reset();
    return *this;
}

Request& Request::pausing_body_sink(std::function<SinkAnswer(std::string_view piece)> sink,
                                    std::shared_ptr<BodyResume> resume) {
    sink_ = std::move(sink);
    resume_ = std::move(resume);
    return *this;
}

Request& Request::head_observer(std::function<void(int, std::optional<std::uint64_t>)> observer) {
    head_observer_ = std::move(observer);
    return *this;
}

Request& Request::https_only() {
    https_only_ = true;
    return *this;
}

// ---------------------------------------------------------------------------
// Transfers and the client's thread

namespace detail {

// The trusted roots, parsed once per client and shared by every TLS
// connection. Handing libcurl the PEM text instead (CURLOPT_CAINFO_BLOB) makes
// it parse all of it again for each new connection: about 25 ms here.
struct RootStore {
    RootStore() : store(X509_STORE_new()) {}
    ~RootStore() { X509_STORE_free(store); }
    RootStore(const RootStore&) = delete;
    RootStore& operator=(const RootStore&) = delete;
    X509_STORE* store;
};

// CURLOPT_SSL_CTX_FUNCTION: libcurl calls it after it has set up a TLS
// context and before the handshake; the context's store is replaced whole.
CURLcode install_roots(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<RootStore*>(user)->store);
    return CURLE_OK;
}

// A completion waiting to be posted to the awaiting coroutine's executor. It
// keeps that executor's work count up, so its io_context does not run out of
// work while a request is under way on our thread.
template <class... Args>
class PendingHandler {
public:
    // on_cancel runs when the awaiting coroutine's cancellation slot is
    // emitted. It is installed on the type-erased handler's own slot: Asio's
    // any_completion_handler puts its cancellation state on the original
    // slot, replacing whatever was there before.
    template <class Handler, class OnCancel>
    PendingHandler(Handler handler, OnCancel on_cancel)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {
        auto slot = handler_.get_cancellation_slot();
        if (slot.is_connected()) slot.assign(std::move(on_cancel));
    }

    void complete(Args... args) {
        // Once queued, the handler may run and its caller tear down the
        // io_context while this thread is still inside post, touching the
        // scheduler's wake-up signal and holding executor copies (maybe a
        // strand's last reference). The handler waits at the gate until this
        // thread is done with them: at most the rest of one post.
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock closed(*gate);
        {
            auto work = std::move(work_);
            asio::post(work, [gate, handler = std::move(handler_), ... args = std::move(args)]() mutable {
                { std::lock_guard passed(*gate); }
                std::move(handler)(std::move(args)...);
            });
        }
        closed.unlock();
    }

private:
    asio::any_io_executor work_;
    asio::any_completion_handler<void(Args...)> handler_;
};

// Stops the transfer when the awaiting coroutine is cancelled.
struct CancelTransfer {
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type) const;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    void request_cancel();

    // Set when created; touched by the client's thread only afterwards.
    std::string url;  // as the caller gave it, for error texts
    std::string request_body;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::weak_ptr<Engine> engine;

    // The client's thread only, while the transfer runs.
    bool added = false;
    bool head_sent = false;
    int current_status = 0;
    bool location_seen = false;
    std::optional<std::uint64_t> content_length;                           // of the current response
    std::function<SinkAnswer(std::string_view)> sink;                      // set when created
    bool paused = false;                                                   // by the sink, until a resume
    std::function<void(int, std::optional<std::uint64_t>)> head_observer;  // set when created
    bool streaming = false;                                                // the final reply's body goes to `sink`
    std::uint64_t body_limit = default_body_limit;                         // set when created
    std::uint64_t received = 0;                                            // body bytes of the final reply so far
    std::optional<std::chrono::milliseconds> stall;                        // set when created
    curl_off_t last_moved = 0;
    std::chrono::steady_clock::time_point last_progress;
    std::string body;  // handed over under `mutex` once `finished`

    std::atomic<bool> cancel_requested{false};

    std::mutex mutex;
    std::optional<PendingHandler<Result<Reply>>> on_head;
    std::optional<PendingHandler<>> on_body;
    bool finished = false;
    bool body_failed = false;
    bool too_large = false;  // the body was stopped at its limit
    bool body_taken = false;
};

class Engine {
public:
    Engine(CURLM* multi, std::function<void()> before_idle_close)
        : multi_(multi), before_idle_close_(std::move(before_idle_close)) {}

    ~Engine() {
        if (multi_) curl_multi_cleanup(multi_);
    }

    Status start(std::chrono::seconds idle_limit) {
        idle_limit_ = idle_limit;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return fail(std::string(error_text::build_failed));
        }
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            curl_multi_wakeup(multi_);
        }
        if (thread_.joinable()) thread_.join();
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        to_add_.push_back(std::move(transfer));
        curl_multi_wakeup(multi_);
    }

    void resume(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        to_resume_.push_back(std::move(transfer));
        curl_multi_wakeup(multi_);
    }

    void cancel(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        to_cancel_.push_back(std::move(transfer));
        curl_multi_wakeup(multi_);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

private:
    void run();
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);
    void deliver_head(Transfer& transfer);
    void close_idle_connections();

    std::mutex mutex_;  // guards the queues, stopping_ and the multi_ pointer
    std::deque<std::shared_ptr<Transfer>> to_add_;
    std::deque<std::shared_ptr<Transfer>> to_cancel_;
    std::deque<std::shared_ptr<Transfer>> to_resume_;
    bool stopping_ = false;
    CURLM* multi_ = nullptr;
    const std::function<void()> before_idle_close_;

    // The client's thread only.
    std::thread thread_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
    std::chrono::seconds idle_limit_{90};
    bool connections_may_be_open_ = false;
    std::chrono::steady_clock::time_point idle_since_{};
};

}  // namespace detail

void BodyResume::operator()() const {
    std::shared_ptr<detail::Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        transfer = transfer_.lock();
    }
    if (!transfer) return;
    if (auto engine = transfer->engine.lock()) engine->resume(std::move(transfer));
}

namespace detail {

void CancelTransfer::operator()(asio::cancellation_type) const {
    if (auto t = transfer.lock()) t->request_cancel();
}

void Transfer::request_cancel() {
    if (cancel_requested.exchange(true)) return;
    if (auto e = engine.lock()) e->cancel(shared_from_this());
}

std::size_t Engine::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.head_sent) return length;  // trailers of a chunked body
    const std::string_view line(data, length);

    if (line.starts_with("HTTP/")) {
        // Status line of a new response (an interim one, a redirect or the final one).
        t.location_seen = false;
        t.current_status = 0;
        t.content_length.reset();
        const auto blank = line.find(' ');
        if (blank != std::string_view::npos && blank + 4 <= line.size()) {
            int code = 0;
            for (std::size_t i = blank + 1; i < blank + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') return length;
                code = code * 10 + (line[i] - '0');
            }
            t.current_status = code;
        }
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        const int code = t.current_status;
        if (code < 200) return length;                                    // 1xx: the real head follows
        if (code >= 300 && code < 400 && t.location_seen) return length;  // libcurl follows it
        if (auto engine = t.engine.lock()) engine->deliver_head(t);
        if (t.content_length && *t.content_length > t.body_limit) {
            // Refused from the head alone: any other count stops the transfer.
            t.too_large = true;
            return 0;
        }
        if (!t.streaming && t.content_length) t.body.reserve(static_cast<std::size_t>(*t.content_length));
        return length;
    }
    if (starts_with_ignoring_case(line, "location:") && !trim_blanks(line.substr(9)).empty()) {
        t.location_seen = true;
    }
    if (starts_with_ignoring_case(line, "content-length:")) {
        const auto digits = trim_blanks(line.substr(15));
        std::uint64_t value = 0;
        bool valid = !digits.empty() && digits.size() <= 19;
        for (const char c : digits) {
            if (c < '0' || c > '9') valid = false;
            else value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (valid) t.content_length = value;
    }
    return length;
}

std::size_t Engine::on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Bodies of the responses that libcurl follows are not the caller's.
    if (!t.head_sent) return length;
    if (length > t.body_limit - t.received) {
        t.too_large = true;
        return 0;
    }
    if (t.streaming) {
        switch (t.sink(std::string_view(data, length))) {
        case SinkAnswer::taken: t.received += length; return length;
        case SinkAnswer::pause: t.paused = true; return CURL_WRITEFUNC_PAUSE;
        case SinkAnswer::stop: return 0;  // any other count than `length` stops the transfer
        }
        return 0;
    }
    t.received += length;
    // Doubling the held body could take it far past its limit, and the copy
    // holds the old and the new at once: it grows within the limit.
    if (t.body.size() + length > t.body.capacity()) {
        const auto wanted = std::max<std::uint64_t>(t.body.capacity() * std::uint64_t{2}, t.body.size() + length);
        t.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, t.body_limit)));
    }
    t.body.append(data, length);
    return length;
}

int Engine::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Bytes either way count as progress (a request body going out too).
    const curl_off_t moved = dlnow + ulnow;
    if (moved != t.last_moved || t.paused) {  // a sink's own pause is no stall
        t.last_moved = moved;
        t.last_progress = now;
        return 0;
    }
    return t.stall && now - t.last_progress >= *t.stall ? 1 : 0;  // non-zero stops the transfer
}

void Engine::deliver_head(Transfer& t) {
    t.head_sent = true;
    t.streaming = t.sink && t.current_status >= 200 && t.current_status <= 299;
    if (t.head_observer) t.head_observer(t.current_status, t.content_length);
    std::optional<PendingHandler<Result<Reply>>> handler;
    {
        std::lock_guard lock(t.mutex);
        handler.swap(t.on_head);
    }
    if (handler) handler->complete(Reply(t.shared_from_this(), t.current_status, t.content_length));
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->added) {
        curl_multi_remove_handle(multi_, t->easy);
        t->added = false;
    }
    active_.erase(t->easy);
    connections_may_be_open_ = true;
    idle_since_ = {};

    if (!t->head_sent && code == CURLE_OK) {
        // A head that the header callback did not recognise as final (for
        // instance a 3xx whose Location libcurl ignored): this is the reply.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->current_status = static_cast<int>(status);
        deliver_head(*t);
    }
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->headers);
    t->headers = nullptr;

    std::optional<PendingHandler<Result<Reply>>> head;
    std::optional<PendingHandler<>> body;
    {
        std::lock_guard lock(t->mutex);
        t->finished = true;
        t->body_failed = code != CURLE_OK;
        head.swap(t->on_head);
        body.swap(t->on_body);
    }
    if (head && !t->head_sent) {
        t->head_sent = true;
        const bool bad_redirect =
            code == CURLE_TOO_MANY_REDIRECTS ||
            (t->location_seen && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL));
        head->complete(fail(with_url(bad_redirect ? error_text::redirect : error_text::sending, t->url)));
    }
    if (body) body->complete();
}

void Engine::close_idle_connections() {
    // libcurl only drops a connection past CURLOPT_MAXAGE_CONN when a later
    // request looks for one to reuse. With nothing running for the whole idle
    // limit, every cached connection is that old: a fresh multi handle closes
    // them now.
    CURLM* fresh = curl_multi_init();
    if (!fresh) return;
    std::lock_guard lock(mutex_);
    curl_multi_cleanup(multi_);
    multi_ = fresh;
    connections_may_be_open_ = false;
    // A request or a cancel queued since the queues were taken woke the old
    // handle; the fresh one must not sleep over it.
    if (!to_add_.empty() || !to_cancel_.empty() || !to_resume_.empty() || stopping_) curl_multi_wakeup(multi_);
}

void Engine::run() {
    for (;;) {
        std::deque<std::shared_ptr<Transfer>> adds;
        std::deque<std::shared_ptr<Transfer>> cancels;
        std::deque<std::shared_ptr<Transfer>> resumes;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            adds.swap(to_add_);
            cancels.swap(to_cancel_);
            resumes.swap(to_resume_);
            stopping = stopping_;
        }
        for (auto& t : adds) {
            if (t->cancel_requested || stopping) {
                finish(t, CURLE_ABORTED_BY_CALLBACK);
                continue;
            }
            if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                finish(t, CURLE_FAILED_INIT);
                continue;
            }
            t->added = true;
            active_.emplace(t->easy, t);
        }
        for (auto& t : cancels) {
            if (active_.count(t->easy)) finish(t, CURLE_ABORTED_BY_CALLBACK);
        }
        for (auto& t : resumes) {
            // Unpausing hands the held piece to the sink again, at once.
            if (!t->paused || !active_.count(t->easy)) continue;
            t->paused = false;
            t->last_progress = std::chrono::steady_clock::now();
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        if (stopping) break;

        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto it = active_.find(message->easy_handle);
            if (it == active_.end()) continue;
            const auto t = it->second;
            finish(t, message->data.result);
        }

        // With nothing under way the loop sleeps until a request, a cancel
        // or the stop wakes it, or until open connections have idled long
        // enough; while transfers run, libcurl's own timers shorten the wait.
        auto wait = active_.empty() ? std::chrono::milliseconds(std::numeric_limits<int>::max())
                                    : std::chrono::milliseconds(1000);
        if (active_.empty() && connections_may_be_open_) {
            const auto now = std::chrono::steady_clock::now();
            if (idle_since_ == std::chrono::steady_clock::time_point{}) idle_since_ = now;
            const auto due = idle_since_ + idle_limit_;
            if (now >= due) {
                if (before_idle_close_) before_idle_close_();
                close_idle_connections();
                idle_since_ = {};
            } else {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
            }
        } else if (!active_.empty()) {
            idle_since_ = {};
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    // Stopping: whatever is still under way fails.
    std::vector<std::shared_ptr<Transfer>> remaining;
    for (auto& [easy, t] : active_) remaining.push_back(t);
    for (auto& t : remaining) finish(t, CURLE_ABORTED_BY_CALLBACK);
    std::deque<std::shared_ptr<Transfer>> late;
    {
        std::lock_guard lock(mutex_);
        late.swap(to_add_);
    }
    for (auto& t : late) finish(t, CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reply

Reply::Reply(std::shared_ptr<detail::Transfer> transfer, int status, std::optional<std::uint64_t> content_length)
    : transfer_(std::move(transfer)), status_(status), content_length_(content_length) {}

Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        Reply gone(std::move(*this));
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        content_length_ = other.content_length_;
    }
    return *this;
}

Reply::~Reply() {
    if (!transfer_) return;
    bool finished = false;
    {
        std::lock_guard lock(transfer_->mutex);
        finished = transfer_->finished;
    }
    if (!finished) transfer_->request_cancel();
}

std::string Reply::status_text() const { return http::status_text(status_); }

asio::awaitable<Result<std::string>> Reply::read_bytes() {
    if (!transfer_) co_return fail(std::string(error_text::body));
    const auto transfer = transfer_;
    bool finished = false;
    {
        std::lock_guard lock(transfer->mutex);
        finished = transfer->finished;
    }
    if (!finished) {
        // Named, not a temporary: g++ 12 destroys the captures of a lambda
        // created inside a co_await expression twice (here: one reference
        // too few on the transfer).
        auto wait_for_body = [transfer](auto handler) {
            detail::PendingHandler<> pending(std::move(handler), detail::CancelTransfer{transfer});
            std::unique_lock lock(transfer->mutex);
            if (transfer->finished) {
                lock.unlock();
                pending.complete();
            } else {
                transfer->on_body.emplace(std::move(pending));
            }
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait_for_body, asio::use_awaitable);
    }
    std::lock_guard lock(transfer->mutex);
    if (transfer->too_large) co_return fail(std::string(error_text::too_large));
    if (transfer->body_failed || transfer->body_taken) co_return fail(std::string(error_text::body));
    transfer->body_taken = true;
    co_return std::move(transfer->body);
}

asio::awaitable<Result<std::string>> Reply::read_text() {
    auto bytes = co_await read_bytes();
    if (!bytes) co_return fail(bytes.error());
    co_return text::utf8_lossy(*bytes);
}

asio::awaitable<std::string> Reply::read_text_or_empty() {
    auto text = co_await read_text();
    co_return text ? std::move(*text) : std::string();
}

asio::awaitable<Result<json::Value>> Reply::read_json() { co_return co_await read_json_with(json::parse_text); }

asio::awaitable<Result<json::Value>> Reply::read_json_with(Result<json::Value> (*parse)(std::string_view)) {
    auto bytes = co_await read_bytes();
    if (!bytes) co_return fail(bytes.error());
    auto value = parse(*bytes);
    if (!value) co_return fail(std::string(error_text::decode));
    co_return std::move(*value);
}

// ---------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(Settings settings)
    : settings_(std::move(settings)), proxy_(settings_.proxy ? *settings_.proxy : proxy_from_environment()) {
    roots_pem_ = builtin_root_certificates();
    auto roots = std::make_shared<detail::RootStore>();
    if (!roots->store || add_certificates(roots->store, roots_pem_) == 0) return;
    if (!settings_.extra_root_pem.empty()) {
        if (add_certificates(roots->store, settings_.extra_root_pem) == 0) return;
        roots_pem_.push_back('\n');
        roots_pem_.append(settings_.extra_root_pem);
    }
    settle_trusted_store(roots->store);
    roots_ = std::move(roots);
    if (!global_init_ok()) return;
    CURLM* multi = curl_multi_init();
    if (!multi) return;
    auto engine = std::make_shared<detail::Engine>(multi, settings_.before_idle_close);
    if (!engine->start(settings_.idle_connection_timeout)) return;
    engine_ = std::move(engine);
}

HttpClient::~HttpClient() {
    if (engine_) engine_->stop();
}

Status HttpClient::build_status() const {
    if (!engine_) return fail(std::string(error_text::build_failed));
    return {};
}

asio::awaitable<Result<Reply>> HttpClient::send(Request request) {
    if (!engine_) co_return fail(std::string(error_text::build_failed));

    // Everything that can be refused is refused here, before anything is sent.
    const std::string& url = request.url_;
    std::string target;
    bool https = false;
    {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
        if (!parsed || url.find('\0') != std::string::npos ||
            curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            co_return fail(std::string(error_text::builder));
        }
        char* part = nullptr;
        std::string scheme;
        if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
        curl_free(part);
        part = nullptr;
        std::string host;
        if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
        curl_free(part);
        part = nullptr;
        if ((scheme != "http" && scheme != "https") || host.empty() || (request.https_only_ && scheme != "https")) {
            co_return fail(with_url(error_text::builder, url));
        }
        https = scheme == "https";
        if (curl_url_get(parsed.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) {
            co_return fail(with_url(error_text::builder, url));
        }
        target = part;
        curl_free(part);
    }
    if ((request.bearer_ && !is_valid_header_value(*request.bearer_)) ||
        (request.content_type_ && !is_valid_header_value(*request.content_type_))) {
        co_return fail(with_url(error_text::builder, url));
    }

    auto transfer = std::make_shared<detail::Transfer>();
    transfer->url = url;
    transfer->engine = engine_;
    transfer->sink = std::move(request.sink_);
    transfer->body_limit = request.body_limit_;
    transfer->head_observer = std::move(request.head_observer_);
    if (request.resume_) {
        std::lock_guard lock(request.resume_->mutex_);
        request.resume_->transfer_ = transfer;
    }
    transfer->easy = curl_easy_init();
    if (!transfer->easy) co_return fail(with_url(error_text::builder, url));
    CURL* easy = transfer->easy;

    // Headers: "Accept: */*" and nothing else of our own. libcurl adds Host and
    // Content-Length; "Expect:" stops its 100-continue round trip on large
    // uploads, and an empty Content-Type stops the form type it would give a
    // POST without a body.
    std::vector<std::string> lines = {"Accept: */*", "Expect:"};
    if (request.bearer_) lines.push_back("Authorization: Bearer " + *request.bearer_);
    if (request.body_) {
        if (request.content_type_) lines.push_back("Content-Type: " + *request.content_type_);
    } else if (request.method_ == Method::post) {
        lines.push_back("Content-Type:");
    }
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(transfer->headers, line.c_str());
        if (!grown) co_return fail(with_url(error_text::builder, url));
        transfer->headers = grown;
    }

    auto limit = settings_.request_timeout;
    if (request.limit_ == Request::Limit::long_request) limit = settings_.long_request_timeout;
    if (request.limit_ == Request::Limit::explicit_value) limit = request.explicit_limit_;

    const std::string& proxy = https ? proxy_.https_proxy : proxy_.http_proxy;
    const curl_blob roots{roots_pem_.data(), roots_pem_.size(), CURL_BLOB_NOCOPY};

    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.https_only_ ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    // libcurl sends a custom Authorization header after a redirect only to the
    // first request's host, port and scheme; keep that rule on.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    if (request.stall_) {
        // libcurl calls the progress function about once a second even
        // while nothing moves; its low-speed check would average instead.
        transfer->stall = *request.stall_;
        transfer->last_progress = std::chrono::steady_clock::now();
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &detail::Engine::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_connection_timeout.count()));
    if (!settings_.reuse_connections) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

    // TLS 1.2 or later against the built-in roots only. No CA file and no CA
    // folder (libcurl's defaults name the distribution's); the parsed roots
    // go in through the TLS-context callback, or as a blob where libcurl's
    // TLS library offers no such callback.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::install_roots) == CURLE_OK) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots_.get());
    } else {
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);

    // An explicit proxy (empty: none) keeps libcurl from reading the
    // environment itself, which would skip upper-case HTTP_PROXY.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    switch (request.method_) {
    case Method::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
    case Method::delete_: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (request.body_ || request.method_ == Method::post) {
        transfer->request_body = request.body_.value_or(std::string());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
        if (request.method_ == Method::get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::Engine::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

    // The initiation captures only a pointer and a reference (see read_bytes).
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
        [this, &transfer](auto handler) {
            {
                std::lock_guard lock(transfer->mutex);
                transfer->on_head.emplace(std::move(handler), detail::CancelTransfer{transfer});
            }
            engine_->submit(transfer);
        },
        asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// The process-wide client

namespace {
std::mutex shared_settings_mutex;
std::optional<Settings> shared_settings;
bool shared_client_built = false;
}  // namespace

Status configure_http_client(Settings settings) {
    std::lock_guard lock(shared_settings_mutex);
    if (shared_client_built) return fail("HTTP client already built");
    shared_settings = std::move(settings);
    return {};
}

HttpClient& http_client() {
    // Never destroyed: requests may still be under way while static objects
    // are torn down at exit.
    static HttpClient* const client = [] {
        std::lock_guard lock(shared_settings_mutex);
        shared_client_built = true;
        return new HttpClient(shared_settings.value_or(Settings{}));
    }();
    return *client;
}

}  // namespace quillane::http
