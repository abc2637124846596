#pragma once
// One clipboard item as the program exchanges it: the payload of
// "clipboard.new", an element of the service's history, an entry of the recent
// history and the payload of "sync://item".

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quillane::state {

struct ClipItem {
    std::string id;            // service id, or "local-…" for items pushed from here
    std::string content_type;  // "text" or "image"; anything else passes through
    std::optional<std::string> text_content;
    std::optional<std::string> blob_key;
    std::optional<std::string> preview;     // the service's, passed on uninterpreted
    std::optional<std::string> created_at;  // the service's, passed on uninterpreted

    bool operator==(const ClipItem&) const = default;
};

// Appends the compact JSON object: all six keys in declaration order, null for absent.
void clip_item_to_json(const ClipItem& item, std::string& out);

// Strict reader for a parsed "clipboard.new" payload: object or six-element
// array; id and content_type required strings; the others string or null.
Result<ClipItem> clip_item_from_value(const json::Value& value);

// Lenient reader for one history element: nothing unless an object with a
// string "id"; a non-string content_type becomes "text", other oddities absent.
std::optional<ClipItem> clip_item_from_server(const json::Value& value);

}  // namespace quillane::state
