#pragma once
// The program's one JSON dialect.
//
// Writing: compact (no white space) everywhere but config.json; records are
// written field by field in declaration order by their own writers, built on
// append_string/append_optional; generic values (nlohmann objects) come out with
// keys in ascending byte order. Escaping is the same everywhere: `"` and `\`
// with a backslash, U+0000..U+001F as \b \t \n \f \r or \u00xx (lower-case hex),
// everything else ("/" and non-ASCII included) as raw UTF-8.
//
// Reading from text is strict: only blank, tab, LF and CR count as white space;
// any text after the value, a byte-order mark and a raw NUL byte anywhere are
// errors. Records are then read with RecordView: given as an object (exact
// keys; other keys skipped whatever their value; missing or null = absent) or
// as an array holding exactly the record's fields in declaration order. A key
// repeated within one object is an error of a generic value anywhere, but of a
// record only in the record's own object and only for one of its fields.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quillane::json {

// std::map underneath: object keys iterate in ascending byte order.
using Value = nlohmann::json;

// Appends s as a JSON string literal. Invalid UTF-8 sequences are written as
// U+FFFD so the output is always valid JSON.
void append_string(std::string& out, std::string_view s);
void append_optional(std::string& out, const std::optional<std::string>& s);
void append_optional(std::string& out, const std::optional<bool>& b);
void append_bool(std::string& out, bool b);

// Compact form of a generic value (keys in ascending byte order).
void append_value(std::string& out, const Value& v);
std::string dump(const Value& v);

// Deepest nesting of arrays and objects that any reader here accepts: a text
// nesting deeper is refused after one pass over its bytes, before it is
// parsed, so that a few MiB of "[" cost no tree of millions of levels.
inline constexpr std::size_t max_nesting = 64;

// Whether the text's arrays and objects nest at most `limit` deep, counting
// brackets outside strings (whether it is JSON at all is the parser's
// business).
bool nesting_within(std::string_view text, std::size_t limit);

// Strict parse of a whole text (see above) as a generic value, handed on as it
// is: a key repeated in any object rejects the whole text; so does nesting
// deeper than max_nesting.
Result<Value> parse_text(std::string_view text);

// Strict parse of a whole text that RecordView reads: a key repeated within an
// object keeps the key with a marker in place of its value (a discarded
// value), which RecordView::open refuses when the key is one of the record's
// fields; a repeat inside a value the record skips does not count.
Result<Value> parse_record_text(std::string_view text);

// nlohmann's ordinary reading of a message from the service (a repeated key
// keeps its last value, any white space of its own), except that a raw NUL
// byte anywhere is refused: nlohmann's lexer takes a NUL as the end of the
// input and would accept whatever follows it. Text that is not JSON, or that
// nests deeper than max_nesting, gives a discarded value.
Value parse_message(std::string_view text);

// A record's fields looked up by declaration index.
class RecordView {
public:
    // Fails unless v is an object, or an array of exactly fields.size() elements;
    // also when one of the fields is a key repeated in the object (see
    // parse_record_text).
    static Result<RecordView> open(const Value& v, std::initializer_list<std::string_view> fields);

    // The field's value; nullptr when an object lacks the key.
    const Value* field(std::size_t index) const { return values_[index]; }

private:
    std::vector<const Value*> values_;
};

// Field readers: missing or null -> absent; any other type is an error.
Result<std::optional<std::string>> optional_string(const Value* v);
Result<std::optional<bool>> optional_bool(const Value* v);
// Must be present and a string.
Result<std::string> required_string(const Value* v);

}  // namespace quillane::json
