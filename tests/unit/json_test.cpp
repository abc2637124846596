#include "base/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillane::json {
namespace {

using namespace std::string_view_literals;

TEST(JsonWrite, EscapesExactlyTheProgramsWay) {
    std::string out;
    append_string(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é", 17));
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xC3\xA9\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    std::string out;
    append_string(out, "a\xFF");
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWrite, GenericObjectsAreCompactWithKeysInByteOrder) {
    Value v = Value::parse(R"({"type":"ping","payload":null,"b":[1,true,"x"],"Z":{"é":1,"a":2}})");
    EXPECT_EQ(dump(v), R"({"Z":{"a":2,"é":1},"b":[1,true,"x"],"payload":null,"type":"ping"})");
}

TEST(JsonParse, StrictRules) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {" \t\r\n{\"a\":1} \n", true},
        {"[1,2]", true},
        {"{\"a\":1,\"a\":2}", false},                 // repeated key
        {"{\"o\":{\"a\":1},\"p\":{\"a\":1}}", true},  // same key in different objects
        {"{\"o\":{\"a\":1,\"a\":1}}", false},
        {"{} x", false},            // trailing text
        {"{}\f", false},            // form feed is not white space here
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"", false},
        {"   ", false},
        {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8 in a string
        // nlohmann's lexer stops at a NUL and would accept what comes before it.
        {"{\"a\":1}\0junk"sv, false},
        {"[]\0,\"injected\"]"sv, false},
        {"{\"a\":1}\0"sv, false},
        {"{\"a\":\"x\0y\"}"sv, false},
        {"\0"sv, false},
        {"{\"a\":\"x\\u0000y\"}", true},  // an escaped NUL is a character like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_text(c.text).ok(), c.ok) << c.text;
        // The record reader differs only in how it takes a repeated key.
        if (c.text.find(R"("a":1,"a")") == std::string_view::npos) {
            EXPECT_EQ(parse_record_text(c.text).ok(), c.ok) << c.text;
        }
    }
}

TEST(JsonParse, ARepeatedKeyCountsForARecordOnlyInItsOwnFields) {
    struct Case {
        std::string_view text;
        bool record_ok;
    };
    const Case cases[] = {
        {R"({"a":"x","skipped":{"k":1,"k":2}})", true},
        {R"({"a":"x","skipped":[{"k":1,"k":2}]})", true},
        {R"({"skipped":{"o":{"k":1,"k":2}},"a":"x"})", true},
        {R"({"skipped":1,"skipped":2,"a":"x"})", true},  // not one of the record's keys
        {R"({"a":"x","a":"x"})", false},
        {R"({"b":null,"a":"x","b":null})", false},
        {R"({"a":{"k":1},"a":"x"})", false},
        {R"(["x",{"k":1,"k":2}])", true},  // array form: the element is the value
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_text(c.text)) << "a generic value refuses every repeat: " << c.text;
        auto value = parse_record_text(c.text);
        ASSERT_TRUE(value) << c.text;
        auto view = RecordView::open(*value, {"a", "b"});
        ASSERT_EQ(view.ok(), c.record_ok) << c.text;
        if (view && value->is_object()) {
            EXPECT_EQ(**optional_string(view->field(0)), "x") << c.text;
        }
    }
}

TEST(JsonParse, ServiceMessagesAreReadOrdinarilyButNotPastANul) {
    EXPECT_EQ(parse_message(R"({"type":"a","type":"b"} )"), Value::parse(R"({"type":"b"})"));
    EXPECT_EQ(parse_message("{\"type\":\"ping\"}"), Value::parse(R"({"type":"ping"})"));
    for (std::string_view bad : {"{\"type\":\"ping\"}\0 not json"sv, "\0"sv, "{\"type\":\"a\0\"}"sv, "{"sv, ""sv}) {
        EXPECT_TRUE(parse_message(bad).is_discarded()) << bad;
    }
}

TEST(JsonParse, EveryReaderRefusesNestingDeeperThanTheLimit) {
    auto nested = [](std::size_t depth, char open, char close, std::string_view inner = "") {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) out += open == '{' ? "{\"k\":" : std::string(1, open);
        out += inner.empty() ? "0" : inner;
        for (std::size_t i = 0; i < depth; ++i) out += close;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(max_nesting, '[', ']'), true},
        {"arrays one over", nested(max_nesting + 1, '[', ']'), false},
        {"objects at the limit", nested(max_nesting, '{', '}'), true},
        {"objects one over", nested(max_nesting + 1, '{', '}'), false},
        {"brackets inside a string do not count", nested(max_nesting, '[', ']', "\"[[[[\\\"[[[\""), true},
        {"a MiB of opening brackets", std::string(1u << 20, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nesting_within(c.text, max_nesting), c.read);
        EXPECT_EQ(parse_text(c.text).ok(), c.read);
        EXPECT_EQ(parse_record_text(c.text).ok(), c.read);
        EXPECT_EQ(!parse_message(c.text).is_discarded(), c.read);
    }
}

TEST(RecordView, ObjectAndArrayForms) {
    auto obj = *parse_text(R"({"b":null,"a":"x","other":5})");
    auto view = RecordView::open(obj, {"a", "b", "c"});
    ASSERT_TRUE(view);
    EXPECT_EQ(**optional_string(view->field(0)), "x");
    EXPECT_FALSE(*optional_string(view->field(1)));  // null
    EXPECT_FALSE(*optional_string(view->field(2)));  // missing
    EXPECT_FALSE(required_string(view->field(2)));

    auto arr = *parse_text(R"(["x",null,true])");
    view = RecordView::open(arr, {"a", "b", "c"});
    ASSERT_TRUE(view);
    EXPECT_EQ(**optional_bool(view->field(2)), true);
    EXPECT_FALSE(optional_bool(view->field(0)));  // wrong type

    EXPECT_FALSE(RecordView::open(*parse_text("[1,2]"), {"a", "b", "c"}));
    EXPECT_FALSE(RecordView::open(*parse_text("\"s\""), {"a"}));
}

}  // namespace
}  // namespace quillane::json
