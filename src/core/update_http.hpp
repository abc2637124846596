#pragma once
// The updater's network over the program's HTTP client.
//
// The client hands a body over whole once it has arrived (it buffers, see
// http_client.hpp), so a download reports Started with the body's length and
// one chunk of that length after the transfer, not piece by piece.

#include <memory>

#include "core/http_client.hpp"
#include "framework/updater.hpp"

namespace quillane::http {

// Requests use the client's long limit (a package is bigger than a reply).
std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client);

}  // namespace quillane::http
