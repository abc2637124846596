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
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    bool started = false;           // Started went out; chunks are reported as they come
    std::uint64_t unreported = 0;   // written before Started went out
    std::optional<std::string> stopped;  // why nothing more is written

    bool take(std::string_view piece) {
        std::lock_guard lock(mutex);
        if (stopped) return false;
        if (piece.size() > max_bytes - received) {
            stopped = framework::too_large_error("update package", max_bytes);
            return false;
        }
        if (auto written = write(piece); !written) {
            stopped = written.error();
            return false;
        }
        received += piece.size();
        if (!started) unreported += piece.size();
        else if (observer.chunk) observer.chunk(piece.size());
        return true;
    }
};

class HttpUpdateTransport final : public framework::UpdateTransport {
public:
    explicit HttpUpdateTransport(HttpClient& client) : client_(client) {}

    asio::awaitable<Result<Reply>> get(std::string url, std::uint64_t max_body) override {
        struct Body {
            std::mutex mutex;
            std::string text;
            bool too_large = false;
        };
        auto body = std::make_shared<Body>();
        Request request(Method::get, std::move(url));
        request.body_sink([body, max_body](std::string_view piece) {
            std::lock_guard lock(body->mutex);
            if (piece.size() > max_body - body->text.size()) {
                body->too_large = true;
                return false;
            }
            body->text.append(piece);
            return true;
        });
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        const auto too_large = framework::too_large_error("update manifest", max_body);
        if (!reply->is_success()) co_return Reply{reply->status(), {}};
        if (auto length = reply->content_length(); length && *length > max_body) co_return fail(too_large);
        auto read = co_await reply->read_bytes();
        std::lock_guard lock(body->mutex);
        if (body->too_large) co_return fail(too_large);
        if (!read) co_return fail(read.error());
        co_return Reply{reply->status(), std::move(body->text)};
    }

    asio::awaitable<Status> download(std::string url, std::uint64_t max_bytes, framework::PackageWriter write,
                                     framework::DownloadObserver observer) override {
        auto stream = std::make_shared<PackageStream>();
        stream->write = std::move(write);
        stream->observer = std::move(observer);
        stream->max_bytes = max_bytes;
        Request request(Method::get, url);
        request.long_request();
        // An https package is not fetched over plain http after a redirect.
        if (url.starts_with("https://")) request.https_only();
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
        {
            std::lock_guard lock(stream->mutex);
            const auto length = reply->content_length();
            if (length && *length > max_bytes) {
                stream->stopped = framework::too_large_error("update package", max_bytes);
                co_return fail(*stream->stopped);
            }
            if (stream->observer.started) stream->observer.started(length);
            stream->started = true;
            if (stream->unreported > 0 && stream->observer.chunk) stream->observer.chunk(stream->unreported);
        }
        auto body = co_await reply->read_bytes();
        std::lock_guard lock(stream->mutex);
        if (stream->stopped) co_return fail(*stream->stopped);
        if (!body) co_return fail(body.error());
        co_return Status{};
    }

private:
    HttpClient& client_;
};

}  // namespace

std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client) {
    return std::make_shared<HttpUpdateTransport>(client);
}

}  // namespace quillane::http
