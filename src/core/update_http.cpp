#include "core/update_http.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillane::http {
namespace {

// What the client's thread, the package's writer thread and the awaiting
// coroutine share while a package streams in. The client's thread only
// queues each piece (or pauses the transfer while the writer is a full queue
// behind), so a slow disk never holds up the other requests; the writer
// thread writes them in order and reports each written piece. The observer's
// calls come one at a time, under `report`.
struct PackageStream {
    static constexpr std::size_t max_queued = 4u << 20;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued = 0;
    bool paused = false;                 // the transfer waits for the writer
    bool ended = false;                  // no more pieces will come
    std::optional<std::string> stopped;  // why nothing more is written
    std::shared_ptr<BodyResume> resume = std::make_shared<BodyResume>();

    std::mutex report;
    framework::PackageWriter write;
    framework::DownloadObserver observer;
    std::thread writer;

    // The final head, before any piece: Started for a reply that will be
    // written (a 2xx within the limit).
    void head(int status, std::optional<std::uint64_t> length, std::uint64_t max_bytes) {
        std::lock_guard lock(report);
        if (status < 200 || status > 299 || (length && *length > max_bytes)) return;
        if (observer.started) observer.started(length);
    }

    SinkAnswer take(std::string_view piece) {
        std::lock_guard lock(mutex);
        if (stopped) return SinkAnswer::stop;
        if (queued >= max_queued) {
            paused = true;
            return SinkAnswer::pause;
        }
        queue.emplace_back(piece);
        queued += piece.size();
        changed.notify_all();
        return SinkAnswer::taken;
    }

    void start() {
        writer = std::thread([this] { write_all(); });
    }

    void write_all() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopped || ended || !queue.empty(); });
            if (stopped || queue.empty()) return;
            std::string piece = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            Status written;
            {
                std::lock_guard reporting(report);
                written = write ? write(piece) : fail("the download is over");
                if (written && observer.chunk) observer.chunk(piece.size());
            }
            lock.lock();
            queued -= piece.size();
            if (!written) {
                stopped = written.error();
                paused = false;
            }
            const bool wake = paused && (stopped || queued <= max_queued / 2);
            if (wake) paused = false;
            if (wake) {
                lock.unlock();
                (*resume)();
                lock.lock();
            }
            if (stopped) return;
        }
    }

    // Once the body is in (or has failed): waits until every queued piece is
    // written, or with `stop` drops what is queued. The writer's failure, if any.
    std::optional<std::string> finish(std::optional<std::string> stop = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            ended = true;
            if (stop && !stopped) stopped = std::move(stop);
            changed.notify_all();
        }
        if (writer.joinable()) writer.join();
        std::lock_guard lock(mutex);
        return stopped;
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
        request.pausing_body_sink([stream](std::string_view piece) { return stream->take(piece); }, stream->resume);
        // The transfer may outlive this call a little; what the writer and the
        // observer hold (the package's file) must not.
        struct Release {
            std::shared_ptr<PackageStream> stream;
            ~Release() {
                (void)stream->finish("the download is over");
                std::lock_guard lock(stream->report);
                stream->write = nullptr;
                stream->observer = {};
            }
        } release{stream};
        stream->start();
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        if (!reply->is_success()) co_return fail("download failed: " + reply->status_text());
        auto body = co_await reply->read_bytes();
        // A failed body drops what is still queued; a whole one is written out first.
        if (auto stopped = stream->finish(body ? std::nullopt : std::optional<std::string>("the download failed")))
            if (body || *stopped != "the download failed") co_return fail(*stopped);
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
