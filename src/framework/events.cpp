/*
 * Both emit overloads reduce to emit_json: a value is dumped to JSON text, and a missing payload
 * becomes "null".
 */
#include "framework/events.hpp"

namespace quillane::framework {

Status EventSink::emit(std::string_view name, const json::Value& payload) {
    return emit_json(name, json::dump(payload));
}

Status EventSink::emit(std::string_view name, std::nullptr_t) { return emit_json(name, "null"); }

}  // namespace quillane::framework
