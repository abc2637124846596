/*
 * Turns the update service's JSON reply into an UpdateManifest, fills the placeholders of an
 * endpoint template, and takes the file name from a package URL. parse_update_manifest uses
 * url_file_name to require that the package URL names a file, and rejects a version that does not
 * parse as a semantic version, so later code may parse it without checking.
 */
#include "framework/update_manifest.hpp"

#include "base/json.hpp"

namespace quillane::framework {
namespace {

// The next search starts just past the inserted text, so a replacement that itself contains the
// placeholder is not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view json_text) {
    auto value = json::parse_text(json_text);
    if (!value) return fail("invalid update manifest: " + value.error());
    if (!value->is_object()) return fail("invalid update manifest: not an object");
    // field(i) follows this list's order: 0 is version, 4 is signature.
    auto record = json::RecordView::open(*value, {"version", "notes", "pub_date", "url", "signature"});
    if (!record) return fail("invalid update manifest: " + record.error());
    auto version = json::required_string(record->field(0));
    auto notes = json::optional_string(record->field(1));
    auto date = json::optional_string(record->field(2));
    auto url = json::required_string(record->field(3));
    auto signature = json::required_string(record->field(4));
    if (!version || !notes || !date || !url || !signature)
        return fail("invalid update manifest: a field is missing or of the wrong type");
    if (auto parsed = parse_semver(*version); !parsed) return fail("invalid update manifest: " + parsed.error());
    if (!(url->starts_with("https://") || url->starts_with("http://")) || url_file_name(*url).empty())
        return fail("invalid update manifest: the package URL is not an http(s) URL naming a file");
    // A missing or null notes becomes the empty string, while pub_date stays optional.
    return UpdateManifest{std::move(*version), notes->value_or(""), std::move(*date), std::move(*url),
                          std::move(*signature)};
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                 std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

std::string url_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto path = url.find('/', scheme + 3);
    if (path == std::string_view::npos) return {};
    return std::string(url.substr(url.rfind('/') + 1));
}

}  // namespace quillane::framework
