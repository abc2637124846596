#pragma once
// The updater's network over the program's HTTP client.
//
// The package streams through the client's body sink: each piece is written
// on the client's thread as it arrives and reported as a chunk, so nothing
// but one network read is held in memory. Started carries the reply's
// Content-Length when it announced one. An https package URL stays on https
// through redirects.

#include <memory>

#include "core/http_client.hpp"
#include "framework/updater.hpp"

namespace quillane::http {

// Requests use the client's long limit (a package is bigger than a reply).
std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client);

}  // namespace quillane::http
