#pragma once
// The updater's network over the program's HTTP client.
//
// The package streams through the client's body sink: each piece is written
// on the client's thread as it arrives and reported as a chunk, so nothing
// but one network read is held in memory. Started carries the reply's
// Content-Length when it announced one; a package over its limit is refused
// by the client (from its Content-Length before anything is written, or at
// the piece that crosses it). An https package URL stays on https through
// redirects.

#include <chrono>
#include <memory>

#include "core/http_client.hpp"
#include "framework/updater.hpp"

namespace quillane::http {

// A package has no whole-exchange limit of a reply's size: its download fails
// once no byte has come for `stall`, or after `cap` in any case.
struct PackageLimits {
    std::chrono::milliseconds stall = std::chrono::seconds(30);
    std::chrono::milliseconds cap = std::chrono::hours(1);
};

// The manifest request has the client's standard limits; both bodies have
// the updater's size limits as their request body limits.
std::shared_ptr<framework::UpdateTransport> make_update_transport(HttpClient& client, PackageLimits limits = {});

}  // namespace quillane::http
