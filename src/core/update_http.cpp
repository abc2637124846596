#include "core/update_http.hpp"

namespace quillane::http {
namespace {

class HttpUpdateTransport final : public framework::UpdateTransport {
public:
    explicit HttpUpdateTransport(HttpClient& client) : client_(client) {}

    asio::awaitable<Result<Reply>> get(std::string url) override {
        Request request(Method::get, std::move(url));
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        auto body = co_await reply->read_bytes();
        if (!body) co_return fail(body.error());
        co_return Reply{reply->status(), std::move(*body)};
    }

    asio::awaitable<Result<std::string>> download(std::string url, framework::DownloadObserver observer) override {
        Request request(Method::get, std::move(url));
        request.long_request();
        auto reply = co_await client_.send(std::move(request));
        if (!reply) co_return fail(reply.error());
        if (!reply->is_success()) co_return fail("download failed: " + reply->status_text());
        auto body = co_await reply->read_bytes();
        if (!body) co_return fail(body.error());
        if (observer.started) observer.started(body->size());
        if (observer.chunk && !body->empty()) observer.chunk(body->size());
        co_return std::move(*body);
    }

private:
    HttpClient& client_;
};

}  // namespace

std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client) {
    return std::make_shared<HttpUpdateTransport>(client);
}

}  // namespace quillane::http
