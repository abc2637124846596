#pragma once
// The service's blob routes, used by image pushes and downloads. Both run
// with the long request limit; neither touches AppState.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quillane::backend {

// POST {server}/api/v1/clipboard/upload?filename=image.png with the raw PNG.
// The blob key of the reply, or "blob upload failed (<status>): <body>", or
// the HTTP client's error text.
boost::asio::awaitable<Result<std::string>> upload_blob(std::string server_url, std::string device_token,
                                                        std::string png);

// The most bytes a downloaded image file may have: the whole file is held
// while it is decoded, so a larger reply is refused as it arrives (the HTTP
// client's "response body too large").
inline constexpr std::uint64_t max_blob_bytes = 32u << 20;

// GET {server}/api/v1/clipboard/{id}/blob, the id as one path segment. The
// whole body (at most max_blob_bytes), or "blob download failed (<status>)",
// or the client's error text.
boost::asio::awaitable<Result<std::string>> download_blob(std::string server_url, std::string device_token,
                                                          std::string id);

// Reader of the upload reply: an object with a string "blob_key" (other keys
// ignored) or a one-element array holding it.
Result<std::string> read_upload_reply(const json::Value& value);

}  // namespace quillane::backend
