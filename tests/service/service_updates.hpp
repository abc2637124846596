#pragma once
// The reference service's update routes: the manifest the updater asks for
// and the package it downloads. Tests publish one update per target and
// architecture; the manifest points at the service's own package route.
//
//   GET /api/v1/updates/{target}/{arch}/{current_version}
//       204 when nothing newer is published, else 200 and the manifest JSON
//       {"version","notes","pub_date","url","signature"}; 400 for a current
//       version that is not a semantic version.
//   GET /api/v1/updates/packages/{target}/{arch}/{file_name}
//       the published package's bytes (application/octet-stream), 404 else.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service_wire.hpp"

namespace quillane::testing {

struct PublishedUpdate {
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string version;
    std::string notes;
    std::string pub_date = "2026-12-01T10:00:00Z";
    std::string file_name;  // the last segment of the package URL
    std::string package;    // the bytes served
    std::string signature;  // the .minisig text put into the manifest; its trusted comment
                            // holds file:, version:, target: and arch: (README.md)
    // Offer it even to clients that run the same or a newer version, so a
    // test can see the client refuse it.
    bool offer_to_every_version = false;
};

class UpdateCatalog {
public:
    // Replaces what was published for the update's target and architecture;
    // base_url is the service's own ("http://127.0.0.1:N").
    void publish(PublishedUpdate update, std::string base_url);
    void clear();
    // The reply for a path under /api/v1/updates/, or nothing for other paths.
    std::optional<HttpReply> route(const HttpRequest& request, const std::string& path) const;

private:
    struct Entry {
        PublishedUpdate update;
        std::string url;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace quillane::testing
