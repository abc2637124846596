/*
 * Serves the updater's two routes from an in-memory map keyed by (target, arch) and guarded by one
 * mutex. publish stores an update with a package URL built from the service's base URL, clear
 * empties the map, and route answers from it. A manifest request parses the client's current
 * version and gets 204 unless the published version is strictly newer or the entry is flagged for
 * every version. A package request must also match the stored file name.
 */
#include "service_updates.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "framework/semver.hpp"

namespace quillane::testing {
namespace {

constexpr std::string_view prefix = "/api/v1/updates/";
constexpr std::string_view packages = "packages/";

// Splits on every '/' and keeps empty segments: "a/b/" gives {"a","b",""} and "" gives {""}, so a
// trailing or doubled slash changes the count and the route answers 404.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= path.size();) {
        const auto slash = path.find('/', at);
        out.emplace_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

HttpReply detail(unsigned status, std::string_view text) {
    return reply_with(status, "application/json", nlohmann::json{{"detail", text}}.dump());
}

}  // namespace

void UpdateCatalog::publish(PublishedUpdate update, std::string base_url) {
    // The URL is built before `update` is moved into the entry, after which its strings cannot be
    // relied on.
    std::string url = base_url + std::string(prefix) + std::string(packages) + update.target + "/" + update.arch + "/" +
                      update.file_name;
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(update.target, update.arch);
    // Assignment replaces any earlier entry for the pair, so each target and architecture holds at
    // most one update.
    entries_[key] = Entry{std::move(update), std::move(url)};
}

void UpdateCatalog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::optional<HttpReply> UpdateCatalog::route(const HttpRequest& request, const std::string& path) const {
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (request.method != "GET") return detail(405, "method not allowed");
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    std::lock_guard lock(mutex_);
    // The packages form is tested first, so a manifest path whose target is "packages" is routed
    // here instead.
    if (rest.substr(0, packages.size()) == packages) {
        const auto parts = segments(rest.substr(packages.size()));
        if (parts.size() != 3) return detail(404, "not found");
        auto it = entries_.find({parts[0], parts[1]});
        if (it == entries_.end() || it->second.update.file_name != parts[2]) return detail(404, "not found");
        return reply_with(200, "application/octet-stream", it->second.update.package);
    }
    const auto parts = segments(rest);
    if (parts.size() != 3) return detail(404, "not found");
    // The version is checked before the lookup, so a malformed one gets 400 even for an unknown
    // target.
    auto current = framework::parse_semver(parts[2]);
    if (!current) return detail(400, "invalid current version");
    auto it = entries_.find({parts[0], parts[1]});
    if (it == entries_.end()) return reply_with(204, "", "");
    const auto& u = it->second.update;
    auto published = framework::parse_semver(u.version);
    // Published "1.2.0" against current "1.2.0" compares 0 and gives 204, and against "1.1.9" it
    // gives the manifest. An unparseable published version also gives 204 unless the flag is set.
    if (!u.offer_to_every_version && (!published || framework::compare(*published, *current) <= 0))
        return reply_with(204, "", "");
    // ordered_json keeps insertion order, so the keys appear as version, notes, pub_date, url,
    // signature.
    nlohmann::ordered_json manifest;
    manifest["version"] = u.version;
    manifest["notes"] = u.notes;
    manifest["pub_date"] = u.pub_date;
    manifest["url"] = it->second.url;
    manifest["signature"] = u.signature;
    return reply_with(200, "application/json", manifest.dump());
}

}  // namespace quillane::testing
