/*
 * Image bytes go to the service and come back through coroutines on the shared HTTP client, each
 * request sending the device token as bearer. upload_blob posts the PNG and reads the key from the
 * JSON reply with read_upload_reply; download_blob returns the raw body, which the client caps at
 * max_blob_bytes. A non-success status becomes an error text naming the status.
 */
#include "sync/blob_api.hpp"

#include "core/http_client.hpp"
#include "core/url_util.hpp"

namespace quillane::backend {

Result<std::string> read_upload_reply(const json::Value& value) {
    // The listed name is the only field asked for, so field(0) below is blob_key.
    auto view = json::RecordView::open(value, {"blob_key"});
    if (!view) return Error{view.error()};
    return json::required_string(view->field(0));
}

boost::asio::awaitable<Result<std::string>> upload_blob(std::string server_url, std::string device_token,
                                                        std::string png) {
    http::Request request(http::Method::post, server_url + "/api/v1/clipboard/upload?filename=image.png");
    request.bearer(device_token).body(std::move(png), "image/png").long_request();
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) {
        // Whatever body could be read goes into the error text, or nothing when it could not be
        // read, so the status is reported either way.
        const std::string body = co_await reply->read_text_or_empty();
        co_return fail("blob upload failed (" + reply->status_text() + "): " + body);
    }
    co_return co_await reply->read_json(read_upload_reply);
}

boost::asio::awaitable<Result<std::string>> download_blob(std::string server_url, std::string device_token,
                                                          std::string id) {
    // The id is one path segment: no id can reach another route.
    http::Request request(http::Method::get,
                          server_url + "/api/v1/clipboard/" + http::encode_path_segment(id) + "/blob");
    // The cap is set on the request, so the client stops a larger reply while it arrives.
    request.bearer(device_token).long_request().body_limit(max_blob_bytes);
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) co_return fail("blob download failed (" + reply->status_text() + ")");
    co_return co_await reply->read_bytes();
}

}  // namespace quillane::backend
