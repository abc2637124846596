#pragma once
// The update service's manifest and endpoint.
//
// GET <endpoint> answers 204 when nothing newer exists, else 200 with one JSON
// object of our own format:
//   {"version": "0.7.7", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//    "url": "https://…/quillane-0.7.7", "signature": "<the .minisig file's text>"}
// version, url and signature are required; notes and pub_date may be missing
// or null. Other keys are skipped, a repeated key is an error.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/semver.hpp"

namespace quillane::framework {

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;        // an absolute http or https URL whose last path segment names the file
    std::string signature;  // the whole minisign signature file
};

Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

// The endpoint with "{{target}}", "{{arch}}" and "{{current_version}}"
// replaced wherever they occur.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                 std::string_view current_version);

// The last path segment of the URL (no query, no fragment); empty when the
// URL has none.
std::string url_file_name(std::string_view url);

}  // namespace quillane::framework
