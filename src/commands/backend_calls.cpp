/*
 * Sends the service's REST requests through the shared HTTP client and builds their JSON bodies by
 * hand. Each call builds a request from the method, the server URL plus its route, an optional
 * bearer token and a body, then sends it. A transport failure passes through, and a status outside
 * 2xx becomes a composed error text. A 2xx reply is either read by a value parser (exchange,
 * access token, transform result) or kept as compact JSON text (prompts). The bodies come from
 * append_field, so their key order is exactly the order of the calls.
 */
#include "commands/backend_calls.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/url_util.hpp"
#include "sync/protocol.hpp"

namespace quillane::backend {
namespace {

namespace asio = boost::asio;

// The whole body, checked to be one JSON value and compacted; the HTTP
// client's body or decode text otherwise.
asio::awaitable<Result<std::string>> read_json_text(http::Reply& reply) {
    // A failed read passes through unchanged. A body that fails the strict parse becomes the fixed
    // decode text, so the parser's own detail is dropped here.
    auto bytes = co_await reply.read_bytes();
    if (!bytes) co_return fail(bytes.error());
    auto compact = compact_json_text(*bytes);
    if (!compact) co_return fail(std::string(http::error_text::decode));
    co_return std::move(*compact);
}

// The access token is the record's one field. A missing key, a wrong shape or a non-string value
// fails with the view's or required_string's error.
Result<std::string> access_token_from_value(const json::Value& value) {
    auto view = json::RecordView::open(value, {"access_token"});
    if (!view) return fail(view.error());
    return json::required_string(view->field(0));
}

// Turns a refused sign-in into a key the page translates. Any other status, 400 or 500 for
// example, becomes err.serverError.
std::string_view account_error_code(int status) {
    switch (status) {
    case 401: return "err.invalidCredentials";
    case 409: return "err.emailTaken";
    case 422: return "err.invalidInput";
    default: return "err.serverError";
    }
}

// Appends ,"key":"value" with both strings escaped by json::append_string. With first set, the
// comma is left out, so each builder passes true for its first field only. For example, "{"
// followed by append_field(out, "email", "a", true) gives {"email":"a".
void append_field(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
}

}  // namespace

std::string exchange_request_json(std::string_view code, std::string_view device_name, std::string_view fingerprint) {
    std::string out = "{";
    append_field(out, "code", code, true);
    append_field(out, "device_name", device_name);
    append_field(out, "os", DEVICE_OS);
    append_field(out, "fingerprint", fingerprint);
    out.push_back('}');
    return out;
}

std::string account_request_json(std::string_view email, std::string_view password) {
    std::string out = "{";
    append_field(out, "email", email, true);
    append_field(out, "password", password);
    out.push_back('}');
    return out;
}

std::string device_register_request_json(std::string_view device_name, std::string_view fingerprint) {
    std::string out = "{";
    append_field(out, "device_name", device_name, true);
    append_field(out, "os", DEVICE_OS);
    append_field(out, "fingerprint", fingerprint);
    out.push_back('}');
    return out;
}

// Absent options and a JSON null are both written as null, and any other value is written by
// json::append_value.
std::string transform_request_json(std::string_view action, std::string_view content,
                                   const std::optional<json::Value>& options) {
    std::string out = "{";
    append_field(out, "action", action, true);
    append_field(out, "content", content);
    out.append(",\"options\":");
    if (options && !options->is_null()) {
        json::append_value(out, *options);
    } else {
        out.append("null");
    }
    out.push_back('}');
    return out;
}

// The keys are written in alphabetical order, not in the order of the arguments: title comes last.
std::string prompt_create_request_json(std::string_view title, std::string_view action_key,
                                       std::string_view system_prompt) {
    std::string out = "{";
    append_field(out, "action_key", action_key, true);
    append_field(out, "system_prompt", system_prompt);
    append_field(out, "title", title);
    out.push_back('}');
    return out;
}

// The scan below is only correct because the text has just parsed as valid JSON. Tracing { "a" :
// "b c" } through it gives {"a":"b c"}: the blanks between tokens are skipped, and the blank
// inside the string is kept.
Result<std::string> compact_json_text(std::string_view text) {
    if (auto parsed = json::parse_text(text); !parsed) return fail(parsed.error());
    // Valid JSON: outside strings the only white space is blank, tab, LF, CR,
    // and inside a string every quotation mark that ends it is unescaped.
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            out.push_back(c);
            // A backslash escapes exactly the next byte, so \" inside a string does not end it. In
            // "a\\" the second backslash is itself escaped, so the quote after it ends the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
            // Any quotation mark outside a string opens one, whether it is a key or a value.
            in_string = c == '"';
        }
    }
    return out;
}

Result<ExchangeResponse> exchange_response_from_value(const json::Value& value) {
    auto view = json::RecordView::open(value, {"device_id", "device_token"});
    if (!view) return fail(view.error());
    auto device_id = json::required_string(view->field(0));
    if (!device_id) return fail(device_id.error());
    auto device_token = json::required_string(view->field(1));
    if (!device_token) return fail(device_token.error());
    // Refused before anything saves or sends it (see is_usable_device_token).
    if (!sync::is_usable_device_token(*device_token))
        return fail(fmt::format("the device token is not usable ({} bytes)", device_token->size()));
    return ExchangeResponse{std::move(*device_id), std::move(*device_token)};
}

asio::awaitable<Result<ExchangeResponse>> read_exchange_response(http::Reply& reply) {
    co_return co_await reply.read_json(exchange_response_from_value);
}

asio::awaitable<Result<ExchangeResponse>> exchange_login_code(std::string server_url, std::string code,
                                                              std::string device_name, std::string fingerprint) {
    http::Request request(http::Method::post, server_url + "/api/v1/auth/device/exchange");
    request.json_body(exchange_request_json(code, device_name, fingerprint));
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    // The status text is taken first, then the body is read as lossy text (empty when it cannot be
    // read) and written into the error.
    if (!reply->is_success()) {
        const std::string status = reply->status_text();
        const std::string body = co_await reply->read_text_or_empty();
        co_return fail(fmt::format("pairing failed ({}): {}", status, body));
    }
    co_return co_await read_exchange_response(*reply);
}

asio::awaitable<Result<std::string>> authenticate_account(std::string server_url, AccountMode mode, std::string email,
                                                          std::string password) {
    // The mode chooses only the route word; the body and the reading of the token are the same for
    // both.
    const std::string_view word = mode == AccountMode::register_account ? "register" : "login";
    http::Request request(http::Method::post, fmt::format("{}/api/v1/auth/{}", server_url, word));
    request.json_body(account_request_json(email, password));
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    // The body is never read here, so the service's own message gives way to a fixed key.
    if (!reply->is_success()) co_return fail(std::string(account_error_code(reply->status())));
    co_return co_await reply->read_json(access_token_from_value);
}

asio::awaitable<Result<ExchangeResponse>> register_device(std::string server_url, std::string access_token,
                                                          std::string device_name, std::string fingerprint) {
    http::Request request(http::Method::post, server_url + "/api/v1/auth/device/register");
    request.bearer(access_token);
    request.json_body(device_register_request_json(device_name, fingerprint));
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) {
        const std::string status = reply->status_text();
        const std::string body = co_await reply->read_text_or_empty();
        co_return fail(fmt::format("device registration failed ({}): {}", status, body));
    }
    co_return co_await read_exchange_response(*reply);
}

asio::awaitable<Result<json::Value>> request_history(std::string server_url, std::string device_token,
                                                     std::size_t limit) {
    // The limit is written as a decimal number, and no bound is applied to it here.
    http::Request request(http::Method::get, fmt::format("{}/api/v1/clipboard/history?limit={}", server_url, limit));
    request.bearer(device_token);
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) co_return fail(fmt::format("history request failed ({})", reply->status_text()));
    // Without a field parser, read_json returns the whole 2xx body as one value.
    co_return co_await reply->read_json();
}

Result<std::string> transform_result_from_value(const json::Value& value) {
    auto view = json::RecordView::open(value, {"result"});
    if (!view) return fail(view.error());
    return json::required_string(view->field(0));
}

asio::awaitable<Result<std::string>> request_transform(std::string server_url, std::string device_token,
                                                       std::string action, std::string content,
                                                       std::optional<json::Value> options) {
    http::Request request(http::Method::post, server_url + "/api/v1/ai/transform");
    request.bearer(device_token);
    request.json_body(transform_request_json(action, content, options));
    request.long_request();
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) {
        const std::string status = reply->status_text();
        const std::string body = co_await reply->read_text_or_empty();
        // The log line is escaped because the body comes from the service. The returned text stays
        // unescaped, and ai_transform replaces it with "ai.failed" in any case.
        std::string text = fmt::format("ai transform failed ({}): {}", status, body);
        log::backend().warn("{}", text::escape_controls(text));
        co_return fail(std::move(text));
    }
    co_return co_await reply->read_json(transform_result_from_value);
}

asio::awaitable<Result<std::string>> request_prompts(std::string server_url, std::string device_token) {
    http::Request request(http::Method::get, server_url + "/api/v1/ai/prompts");
    request.bearer(device_token);
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    // No status test: an error reply with a JSON body goes to the page as
    // it is, and the pages show anything but an array as an empty list.
    co_return co_await read_json_text(*reply);
}

asio::awaitable<Result<std::string>> submit_prompt(std::string server_url, std::string device_token, std::string title,
                                                   std::string action_key, std::string system_prompt) {
    http::Request request(http::Method::post, server_url + "/api/v1/ai/prompts");
    request.bearer(device_token);
    request.json_body(prompt_create_request_json(title, action_key, system_prompt));
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) {
        // Unlike the other composed errors, this one carries only the body and no status.
        const std::string body = co_await reply->read_text_or_empty();
        co_return fail(fmt::format("create prompt failed: {}", body));
    }
    co_return co_await read_json_text(*reply);
}

asio::awaitable<Status> remove_prompt(std::string server_url, std::string device_token, std::string prompt_id) {
    // Encoding the id as one segment keeps it on this route: an id "a/b" stays one segment instead
    // of adding a path level.
    http::Request request(http::Method::delete_,
                          server_url + "/api/v1/ai/prompts/" + http::encode_path_segment(prompt_id));
    request.bearer(device_token);
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) co_return fail(fmt::format("delete prompt failed ({})", reply->status_text()));
    // The body of a successful delete is never read.
    co_return Status{};
}

}  // namespace quillane::backend
