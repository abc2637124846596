#include "base/json.hpp"

#include <gtest/gtest.h>

namespace quillane::json {
namespace {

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
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {" \t\r\n{\"a\":1} \n", true},
        {"[1,2]", true},
        {"{\"a\":1,\"a\":2}", false},             // repeated key
        {"{\"o\":{\"a\":1},\"p\":{\"a\":1}}", true}, // same key in different objects
        {"{\"o\":{\"a\":1,\"a\":1}}", false},
        {"{} x", false},                          // trailing text
        {"{}\f", false},                          // form feed is not white space here
        {"\xEF\xBB\xBF{}", false},                // byte-order mark
        {"", false},
        {"   ", false},
        {"{\"a\":\"\xFF\"}", false},              // invalid UTF-8 in a string
    };
    for (const auto& c : cases) EXPECT_EQ(parse_text(c.text).ok(), c.ok) << c.text;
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
