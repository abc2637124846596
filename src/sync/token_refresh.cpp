/*
 * Asks the service to replace a rejected device token and sorts the answer into one of three
 * outcomes for the session. refresh_device_token posts to the refresh endpoint with the old token
 * as bearer. A success body is decoded through parse-free read_refresh_resp, whose messages name
 * the offending JSON type via kind_of. Refreshed carries the new token; Rejected means the user
 * must sign in again; Failed means the session should try again later.
 */
#include "sync/token_refresh.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "sync/protocol.hpp"

namespace quillane::backend {
namespace {

// The target name shown in array-length and wrong-type messages.
constexpr std::string_view expected = "struct RefreshResp";

// Strings are dumped with their quotes and numbers as written, so an integer 5 reads "integer
// `5`"; arrays and objects are only named.
std::string kind_of(const json::Value& v) {
    switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::string: return fmt::format("string {}", v.dump());
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "value";
    }
}

Result<std::string> token_field(const json::Value& v) {
    if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", kind_of(v)));
    return v.get<std::string>();
}

}  // namespace

// Takes either {"device_token": "..."} or the one-element array ["..."]; other object fields are
// ignored, and a two-element array gives "invalid length 2, expected struct RefreshResp with 1
// element".
Result<RefreshResp> read_refresh_resp(const json::Value& value) {
    if (value.is_object()) {
        const auto it = value.find("device_token");
        if (it == value.end()) return fail("missing field `device_token`");
        auto token = token_field(*it);
        if (!token) return Error{token.error()};
        return RefreshResp{*std::move(token)};
    }
    if (value.is_array()) {
        if (value.size() != 1)
            return fail(fmt::format("invalid length {}, expected {} with 1 element", value.size(), expected));
        auto token = token_field(value[0]);
        if (!token) return Error{token.error()};
        return RefreshResp{*std::move(token)};
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind_of(value), expected));
}

Result<RefreshResp> parse_refresh_resp(std::string_view body) {
    auto value = json::parse_record_text(body);
    if (!value) return Error{value.error()};
    return read_refresh_resp(*value);
}

boost::asio::awaitable<RefreshOutcome> refresh_device_token(std::string server_url, std::string device_token) {
    http::Request request(http::Method::post, server_url + "/api/v1/auth/device/token/refresh");
    request.bearer(device_token);
    auto reply = co_await http::http_client().send(std::move(request));
    if (!reply) co_return RefreshOutcome{RefreshOutcome::Failed{reply.error()}};
    if (reply->is_success()) {
        // An undecodable success body counts as Failed, so the session backs off and retries
        // instead of asking for a new sign-in.
        auto decoded = co_await reply->read_json(read_refresh_resp);
        if (!decoded) co_return RefreshOutcome{RefreshOutcome::Failed{decoded.error()}};
        // A token that could not be sent would fail every connect from now
        // on, and once saved every start too: the service has not given a
        // usable one, so the user signs in again. The token itself stays out
        // of the text, which reaches the log.
        if (!sync::is_usable_device_token(decoded->device_token)) {
            co_return RefreshOutcome{RefreshOutcome::Rejected{
                fmt::format("refresh rejected ({}): the new device token is not usable ({} bytes)",
                            reply->status_text(), decoded->device_token.size())}};
        }
        co_return RefreshOutcome{RefreshOutcome::Refreshed{std::move(decoded->device_token)}};
    }
    const int status = reply->status();
    const std::string status_text = reply->status_text();
    const std::string body = co_await reply->read_text_or_empty();
    // Only 401 and 403 end the session; any other status, such as 500, is Failed and leads to a
    // later reconnect with the old token.
    if (status == 401 || status == 403) {
        co_return RefreshOutcome{RefreshOutcome::Rejected{fmt::format("refresh rejected ({}): {}", status_text, body)}};
    }
    co_return RefreshOutcome{RefreshOutcome::Failed{fmt::format("refresh failed ({}): {}", status_text, body)}};
}

}  // namespace quillane::backend
