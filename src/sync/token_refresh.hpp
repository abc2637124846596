#pragma once
// The silent refresh of a device token that the service refused with the
// close code 4401: one service call, through the shared HTTP client with its
// limits. Touches no AppState; the session stores the new token itself.

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quillane::backend {

// The reply body of the refresh.
struct RefreshResp {
    std::string device_token;
};

// An object with a string "device_token" (other keys ignored) or an array
// whose single element is the token. Error texts name the expected form
// "struct RefreshResp" ("struct RefreshResp with 1 element" for an array of
// another length).
Result<RefreshResp> read_refresh_resp(const json::Value& value);
// The body as text, read strictly (a repeated key or anything but white
// space after the value is an error), then read_refresh_resp.
Result<RefreshResp> parse_refresh_resp(std::string_view body);

struct RefreshOutcome {
    struct Refreshed {
        std::string device_token;
    };
    // 401 or 403: "refresh rejected (<status>): <body>"; also a 2xx whose
    // token is not usable (is_usable_device_token).
    struct Rejected {
        std::string text;
    };
    // No reply, an unreadable 2xx body, or any other status
    // ("refresh failed (<status>): <body>").
    struct Failed {
        std::string text;
    };
    std::variant<Refreshed, Rejected, Failed> value;
};

// POST {server_url}/api/v1/auth/device/token/refresh (the URL as given,
// nothing trimmed) with "Authorization: Bearer <old token>" and no body.
boost::asio::awaitable<RefreshOutcome> refresh_device_token(std::string server_url, std::string device_token);

}  // namespace quillane::backend
