#include "core/update_http.hpp"

#include <mutex>

namespace quillane::http {
namespace {

// What the client's thread and the awaiting coroutine share while a package
// streams in. Every call of the writer and the observer happens under the
// lock, so they run one at a time and in order, and once `stopped` is set
// nothing more is written.
struct PackageStream {
    std::mutex mutex;
    framework::PackageWriter write;
    framework::DownloadObserver observer;
    std::optional<std::string> stopped;  // why nothing more is written

    // The final head, before any piece: Started for a reply that will be
    // written (a 2xx within the limit).
    void head(int status, std::optional<std::uint64_t> length, std::uint64_t max_bytes) {
        std::lock_guard lock(mutex);
        if (stopped || status < 200 || status > 299 || (length && *length > max_bytes)) return;
        if (observer.started) observer.started(length);
    }

    bool take(std::string_view piece) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        if (auto written = write(piece); !written) {
            stopped = written.error();
            return false;
        }
        if (observer.chunk) observer.chunk(piece.size());
        return true;
    }
};

// The body error of a reply over its limit, in the updater's words.
std::string body_error(const std::string& error, std::string_view what, std::uint64_t limit) {
    return error == error_text::too_large ? framework::too_large_error(what, limit) : error;
}

class HttpUpdateTransport final : public framework::UpdateTransport {
public:
    HttpUpdateTransport(HttpClient& client, PackageLimits limits) : client_(client), limits_(limits) {}

    asio::awaitable<Result<Reply>> get(std::string url, std::uint64_t max_body) override {
        Request request(Method::get, std::move(url));
        request.body_limit(max_body);
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        if (!reply->is_success()) co_return Reply{reply->status(), {}};
        auto body = co_await reply->read_bytes();
        if (!body) co_return fail(body_error(body.error(), "update manifest", max_body));
        co_return Reply{reply->status(), std::move(*body)};
    }

    asio::awaitable<Status> download(std::string url, std::uint64_t max_bytes, framework::PackageWriter write,
                                     framework::DownloadObserver observer) override {
        auto stream = std::make_shared<PackageStream>();
        stream->write = std::move(write);
        stream->observer = std::move(observer);
        Request request(Method::get, url);
        request.stall_limit(limits_.stall, limits_.cap).body_limit(max_bytes);
        // An https package is not fetched over plain http after a redirect.
        if (url.starts_with("https://")) request.https_only();
        request.head_observer([stream, max_bytes](int status, std::optional<std::uint64_t> length) {
            stream->head(status, length, max_bytes);
        });
        request.body_sink([stream](std::string_view piece) { return stream->take(piece); });
        // The transfer may outlive this call a little; what the writer and the
        // observer hold (the package's file) must not.
        struct Release {
            std::shared_ptr<PackageStream> stream;
            ~Release() {
                std::lock_guard lock(stream->mutex);
                if (!stream->stopped) stream->stopped = "the download is over";
                stream->write = nullptr;
                stream->observer = {};
            }
        } release{stream};
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        if (!reply->is_success()) co_return fail("download failed: " + reply->status_text());
        auto body = co_await reply->read_bytes();
        std::lock_guard lock(stream->mutex);
        if (stream->stopped) co_return fail(*stream->stopped);
        if (!body) co_return fail(body_error(body.error(), "update package", max_bytes));
        co_return Status{};
    }

private:
    HttpClient& client_;
    PackageLimits limits_;
};

}  // namespace

std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client, PackageLimits limits) {
    return std::make_shared<HttpUpdateTransport>(client, limits);
}

}  // namespace quillane::http
