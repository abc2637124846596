#pragma once
// The service's REST calls behind the service commands: pairing, e-mail
// sign-in and device registration, history, AI transforms and prompts.
//
// Contract for every routine here:
// - Goes through the shared HTTP client (http::http_client()) with its
//   limits; only request_transform sets the long limit of 120 s.
// - The URL is the server URL exactly as given, directly followed by the
//   route; a piece of the path that comes from outside is encoded as one
//   segment.
// - Touches no AppState and no file, logs nothing except the warning of a
//   refused transform; the arguments are owned values, so nothing dangles
//   across the awaits.
// - Failures are texts: the HTTP client's own (see core/http_client.hpp), or
//   the routine's composed text with the status written by http::status_text
//   and a reply body as lossy UTF-8 (empty when it cannot be read).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/http_client.hpp"

namespace quillane::backend {

// The operating system this build runs on, as the service's device records
// name it. Chosen when compiling: the value describes the binary, not a
// guess at run time.
#if defined(_WIN32)
inline constexpr std::string_view DEVICE_OS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view DEVICE_OS = "linux";
#else
#error "DEVICE_OS has no value for this platform"
#endif

// The reply to the login-code exchange and to the device registration.
struct ExchangeResponse {
    std::string device_id;  // read, never used
    std::string device_token;
};

// An object with the string fields device_id and device_token (other keys
// ignored), or an array of exactly those two strings in that order. A token
// that is not usable (sync::is_usable_device_token) is an error: it is never
// saved or used.
Result<ExchangeResponse> exchange_response_from_value(const json::Value& value);

// Reads a 2xx reply of the exchange or the registration whole and strictly
// (a repeated key or text after the value is unreadable). Errors are the HTTP
// client's body or decode text.
boost::asio::awaitable<Result<ExchangeResponse>> read_exchange_response(http::Reply& reply);

// POST /api/v1/auth/device/exchange, no Authorization, body
// {"code","device_name","os","fingerprint"} in that order. Errors: the HTTP
// client's text; "pairing failed (<status>): <body>" for a status outside 2xx.
boost::asio::awaitable<Result<ExchangeResponse>> exchange_login_code(std::string server_url, std::string code,
                                                                     std::string device_name, std::string fingerprint);

enum class AccountMode { register_account, login };

// POST /api/v1/auth/register or /api/v1/auth/login, no Authorization, body
// {"email","password"}. The access token of the reply (an object with a
// string access_token, or an array of that one string). Errors: the HTTP
// client's text; for a status outside 2xx, without reading the body,
// "err.invalidCredentials" (401), "err.emailTaken" (409), "err.invalidInput"
// (422), else "err.serverError".
boost::asio::awaitable<Result<std::string>> authenticate_account(std::string server_url, AccountMode mode,
                                                                 std::string email, std::string password);

// POST /api/v1/auth/device/register with the access token as bearer, body
// {"device_name","os","fingerprint"}. Errors: the HTTP client's text;
// "device registration failed (<status>): <body>" outside 2xx.
boost::asio::awaitable<Result<ExchangeResponse>> register_device(std::string server_url, std::string access_token,
                                                                 std::string device_name, std::string fingerprint);

// GET /api/v1/clipboard/history?limit=<limit> with the device token. The
// whole 2xx body parsed as one JSON value. Errors: the HTTP client's text;
// "history request failed (<status>)" outside 2xx (the body is not read).
boost::asio::awaitable<Result<json::Value>> request_history(std::string server_url, std::string device_token,
                                                            std::size_t limit);

// The transform's reply body: an object with a string "result" (other keys
// ignored) or an array of that one string.
Result<std::string> transform_result_from_value(const json::Value& value);

// POST /api/v1/ai/transform with the device token and the long limit, body
// {"action","content","options"} (options null when absent). The result
// text. Errors: the HTTP client's text; for a status outside 2xx the warning
// "ai transform failed (<status>): <body>" is logged (target
// "vastrel_lib::backend") and is also the error text.
boost::asio::awaitable<Result<std::string>> request_transform(std::string server_url, std::string device_token,
                                                              std::string action, std::string content,
                                                              std::optional<json::Value> options);

// GET /api/v1/ai/prompts with the device token. Whatever the status, the body
// as one compact JSON text in the service's own key order. Errors: the HTTP
// client's text (the decode text for a body that is not JSON).
boost::asio::awaitable<Result<std::string>> request_prompts(std::string server_url, std::string device_token);

// POST /api/v1/ai/prompts with the device token, body
// {"action_key","system_prompt","title"}. The 2xx body as compact JSON text.
// Errors: the HTTP client's text; "create prompt failed: <body>" outside 2xx.
boost::asio::awaitable<Result<std::string>> submit_prompt(std::string server_url, std::string device_token,
                                                          std::string title, std::string action_key,
                                                          std::string system_prompt);

// DELETE /api/v1/ai/prompts/<id>, the id percent-encoded as one path segment
// so that no id reaches another route. Errors: the HTTP client's text;
// "delete prompt failed (<status>)" outside 2xx (the body is not read).
boost::asio::awaitable<Status> remove_prompt(std::string server_url, std::string device_token, std::string prompt_id);

// The request bodies, exactly as sent (compact, keys in the order above).
std::string exchange_request_json(std::string_view code, std::string_view device_name, std::string_view fingerprint);
std::string account_request_json(std::string_view email, std::string_view password);
std::string device_register_request_json(std::string_view device_name, std::string_view fingerprint);
std::string transform_request_json(std::string_view action, std::string_view content,
                                   const std::optional<json::Value>& options);
std::string prompt_create_request_json(std::string_view title, std::string_view action_key,
                                       std::string_view system_prompt);

// A text that the strict reader accepts as one JSON value, with the white
// space between its tokens removed; everything else (key order, escapes,
// number spellings) stays as written. Fails as the reader does.
Result<std::string> compact_json_text(std::string_view text);

}  // namespace quillane::backend
