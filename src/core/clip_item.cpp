/*
 * Converts ClipItem to and from JSON. The writer emits all six keys. The strict reader fails on
 * any malformed field. The lenient reader for service history fills gaps with defaults. The strict
 * reader opens a json::RecordView with the keys in declaration order, so field(0) to field(5)
 * follow the struct's members.
 */
#include "core/clip_item.hpp"

namespace quillane::state {

void clip_item_to_json(const ClipItem& item, std::string& out) {
    out.append("{\"id\":");
    json::append_string(out, item.id);
    out.append(",\"content_type\":");
    json::append_string(out, item.content_type);
    out.append(",\"text_content\":");
    json::append_optional(out, item.text_content);
    out.append(",\"blob_key\":");
    json::append_optional(out, item.blob_key);
    out.append(",\"preview\":");
    json::append_optional(out, item.preview);
    out.append(",\"created_at\":");
    json::append_optional(out, item.created_at);
    out.push_back('}');
}

Result<ClipItem> clip_item_from_value(const json::Value& value) {
    auto view =
        json::RecordView::open(value, {"id", "content_type", "text_content", "blob_key", "preview", "created_at"});
    if (!view) return Error{view.error()};
    auto id = json::required_string(view->field(0));
    auto content_type = json::required_string(view->field(1));
    // Either required field missing or not a string fails the whole item with one message.
    if (!id || !content_type) return fail("id and content_type must be strings");
    ClipItem item{*std::move(id), *std::move(content_type), {}, {}, {}, {}};
    // Pointers to the four optional members, in the order of keys 2 to 5, let one loop read them
    // with field(i + 2).
    std::optional<std::string>* optional_fields[] = {&item.text_content, &item.blob_key, &item.preview,
                                                     &item.created_at};
    for (std::size_t i = 0; i < 4; ++i) {
        auto field = json::optional_string(view->field(i + 2));
        // The first optional field that is neither string nor null ends the read with its error,
        // and the partly filled item is discarded.
        if (!field) return Error{field.error()};
        *optional_fields[i] = *std::move(field);
    }
    return item;
}

std::optional<ClipItem> clip_item_from_server(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto string_member = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto id = string_member("id");
    if (!id) return std::nullopt;
    return ClipItem{*std::move(id),
                    string_member("content_type").value_or("text"),
                    string_member("text_content"),
                    string_member("blob_key"),
                    string_member("preview"),
                    string_member("created_at")};
}

}  // namespace quillane::state
