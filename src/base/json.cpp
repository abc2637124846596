/*
 * Writes and reads the program's JSON. The writers build string literals through
 * append_escaped_valid, passing invalid UTF-8 through text::utf8_lossy first, and append_value
 * walks a generic value recursively, with nlohmann's iteration fixing the key order. Every text
 * reader runs byte pre-checks before nlohmann's parser: parse_strict watches each object's keys
 * through a parser callback, then rejects or marks repeats. RecordView::open keeps pointers into
 * the parsed value, so that value must outlive the view, and the field readers then check each
 * pointer's type.
 */
#include "base/json.hpp"

#include <set>

#include "base/text.hpp"

namespace quillane::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view s) {
    // Bytes that need no escape are not copied one at a time but flushed as a run before each
    // escape. For example, "a\nb" appends "a", then \n, sets run to 2, and the final append adds
    // "b".
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        default:
            // Bytes 0x20 and up, other than the quote and backslash, join the pending run;
            // continue skips the flush below.
            if (c >= 0x20) continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (esc) {
            out.append(esc);
        } else {
            out.append("\\u00");
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // The check comes first so that valid text, the usual case, is escaped without building a
    // lossy copy.
    if (text::is_valid_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        append_escaped_valid(out, text::utf8_lossy(s));
    }
    out.push_back('"');
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) append_string(out, *s);
    else out.append("null");
}

void append_optional(std::string& out, const std::optional<bool>& b) {
    if (b) append_bool(out, *b);
    else out.append("null");
}

void append_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void append_value(std::string& out, const Value& v) {
    switch (v.type()) {
    case Value::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, it.key());
            out.push_back(':');
            append_value(out, it.value());
        }
        out.push_back('}');
        break;
    }
    case Value::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            append_value(out, e);
        }
        out.push_back(']');
        break;
    }
    case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    // A repeat marker left by parse_record_text comes out as null.
    case Value::value_t::discarded: out.append("null"); break;
    default:  // null, boolean, numbers: nlohmann's own compact forms
        out.append(v.dump());
        break;
    }
}

std::string dump(const Value& v) {
    std::string out;
    append_value(out, v);
    return out;
}

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped byte, so \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counts opens; for example, with a limit of 64, the 65th unclosed bracket returns
            // false.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

namespace {

enum class Repeats { reject, mark };

// nlohmann's lexer ends the input at a NUL byte, so it is refused up front; a
// raw NUL has no place in JSON text anyway (inside a string it must be
// escaped).
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<Value> parse_strict(std::string_view text, Repeats repeats) {
    if (has_nul(text)) return fail("NUL byte");
    // nlohmann skips a UTF-8 byte-order mark; the program's readers do not.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark");
    // This check comes before parsing, so a deep text never builds a tree.
    if (!nesting_within(text, max_nesting)) return fail("nested too deep");

    struct OpenObject {
        std::set<std::string> keys;
        std::set<std::string> repeated;
    };
    std::vector<OpenObject> open_objects;
    bool duplicate = false;
    // Each object_start pushes a key set and each object_end pops it, so the back of open_objects
    // is always the object whose keys are being read. Returning true keeps every value.
    const Value::parser_callback_t watch_keys = [&](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
        case Value::parse_event_t::object_start: open_objects.emplace_back(); break;
        case Value::parse_event_t::object_end:
            if (open_objects.empty()) break;
            // parsed is the finished object itself; the parser erases
            // discarded values only from the parent, so the markers stay.
            for (const auto& key : open_objects.back().repeated) parsed[key] = Value(Value::value_t::discarded);
            open_objects.pop_back();
            break;
        case Value::parse_event_t::key:
            if (open_objects.empty()) break;
            // insert fails on the second sighting of a key. The repeated set holds the key once,
            // however often it recurs.
            if (auto& object = open_objects.back(); !object.keys.insert(parsed.get<std::string>()).second) {
                duplicate = true;
                object.repeated.insert(parsed.get<std::string>());
            }
            break;
        default: break;
        }
        return true;
    };
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    Value v = Value::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("invalid JSON");
    // A repeat is judged only after the text parsed, so a text that is both invalid and repeated
    // reports "invalid JSON".
    if (duplicate && repeats == Repeats::reject) return fail("repeated key");
    return v;
}

}  // namespace

Result<Value> parse_text(std::string_view text) { return parse_strict(text, Repeats::reject); }

Result<Value> parse_record_text(std::string_view text) { return parse_strict(text, Repeats::mark); }

Value parse_message(std::string_view text) {
    if (has_nul(text) || !nesting_within(text, max_nesting)) return Value(Value::value_t::discarded);
    return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// values_ gets one slot for each field, in declaration order. Keys outside fields are never looked
// up, so their repeat markers go unnoticed.
Result<RecordView> RecordView::open(const Value& v, std::initializer_list<std::string_view> fields) {
    RecordView view;
    view.values_.assign(fields.size(), nullptr);
    if (v.is_object()) {
        std::size_t i = 0;
        for (auto name : fields) {
            auto it = v.find(std::string(name));
            if (it != v.end()) {
                // This is the marker that parse_record_text put on a repeated key.
                if (it->is_discarded()) return fail("repeated key");
                view.values_[i] = &*it;
            }
            ++i;
        }
        return view;
    }
    if (v.is_array()) {
        if (v.size() != fields.size()) return fail("wrong number of elements");
        // Positional form: element i is field i, and none are null pointers, though an element may
        // itself be JSON null.
        for (std::size_t i = 0; i < fields.size(); ++i) view.values_[i] = &v[i];
        return view;
    }
    return fail("not an object or array");
}

Result<std::optional<std::string>> optional_string(const Value* v) {
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fail("expected a string");
    return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<bool>> optional_bool(const Value* v) {
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return fail("expected a boolean");
    return std::optional<bool>{v->get<bool>()};
}

// A present JSON null is not a string here, so it fails with "expected a string" and not "missing
// field".
Result<std::string> required_string(const Value* v) {
    if (v == nullptr) return fail("missing field");
    if (!v->is_string()) return fail("expected a string");
    return v->get<std::string>();
}

}  // namespace quillane::json
