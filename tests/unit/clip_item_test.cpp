/*
 * Checks ClipItem's JSON form. clip_item_to_json writes the six fields in a fixed order, with null
 * for absent ones. clip_item_from_value reads them back strictly, and clip_item_from_server reads
 * server data leniently. One table runs both readers on the same inputs, so each case shows where
 * they differ.
 */
#include "core/clip_item.hpp"

#include <gtest/gtest.h>

namespace quillane::state {
namespace {

// Dereferences without a check; every input here is valid JSON, and only its shape varies.
json::Value parse(const char* text) { return *json::parse_text(text); }

TEST(ClipItemJson, AllSixKeysInOrderWithNulls) {
    std::string out;
    // The three trailing empty braces are the absent optional fields, and each is written as null.
    clip_item_to_json({"a", "text", "hi", {}, {}, {}}, out);
    EXPECT_EQ(
        out,
        R"({"id":"a","content_type":"text","text_content":"hi","blob_key":null,"preview":null,"created_at":null})");
}

TEST(ClipItemJson, EscapesLineBreakQuoteAndKeepsUtf8) {
    std::string out;
    // The newline and the quote come out backslash-escaped, while the two UTF-8 bytes stay raw, as
    // the expected é shows.
    clip_item_to_json({"x", "text", "a\n\"\xC3\xA9", {}, {}, {}}, out);
    EXPECT_NE(out.find(R"("text_content":"a\n\"é")"), std::string::npos) << out;
}

// The image item leaves every optional field empty, and the text item sets an empty text_content,
// so the round trip must keep absent and empty apart.
TEST(ClipItemJson, RoundTripsThroughTheStrictReader) {
    const ClipItem items[] = {
        {"local-1-0", "image", {}, {}, {}, {}},
        {"id", "text", "", "k", "p", "2026-01-01T00:00:00Z"},
    };
    for (const auto& item : items) {
        std::string out;
        clip_item_to_json(item, out);
        auto back = clip_item_from_value(parse(out.c_str()));
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(*back, item);
    }
}

TEST(ClipItemReaders, StrictAndLenientTable) {
    struct Case {
        const char* json;
        bool strict_ok;
        bool lenient_ok;
        const char* lenient_type;  // expected content_type when lenient_ok
    };
    // The strict reader accepts an object with a string id and content_type, with extra or missing
    // optional keys, or an array of exactly six. The lenient reader needs an object with a string
    // id, uses "text" when content_type is missing or not a string, and takes no arrays. Key names
    // are case-sensitive in both.
    const Case cases[] = {
        {R"({"id":"a","content_type":"text","text_content":"t","blob_key":null,"preview":null,"created_at":null,"device_id":"d"})",
         true, true, "text"},
        {R"({"id":"a","content_type":"image","blob_key":"k"})", true, true, "image"},
        {R"({"id":"a"})", false, true, "text"},
        {R"({"id":"a","content_type":"text","text_content":5})", false, true, "text"},
        {R"({"id":7,"content_type":"text"})", false, false, ""},
        {R"({"id":"a","content_type":null})", false, true, "text"},
        {R"({"id":"a","content_type":3})", false, true, "text"},
        {R"({"id":"a","content_type":"video"})", true, true, "video"},
        {R"(["a","text","hello",null,null,null])", true, false, ""},
        {R"(["a","text"])", false, false, ""},
        {R"(["a","text",null,null,null,null,null])", false, false, ""},
        {R"("a")", false, false, ""},
        {"null", false, false, ""},
        {R"({"ID":"a","content_type":"text"})", false, false, ""},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.json);
        EXPECT_EQ(clip_item_from_value(value).ok(), c.strict_ok) << c.json;
        auto lenient = clip_item_from_server(value);
        ASSERT_EQ(lenient.has_value(), c.lenient_ok) << c.json;
        if (lenient) {
            EXPECT_EQ(lenient->content_type, c.lenient_type) << c.json;
        }
    }
}

TEST(ClipItemReaders, StrictFieldValues) {
    auto item = clip_item_from_value(parse(R"({"id":"a","content_type":"image","blob_key":"k"})"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->blob_key, "k");
    EXPECT_FALSE(item->text_content || item->preview || item->created_at);

    auto arr = clip_item_from_value(parse(R"(["a","text","hello",null,null,null])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->text_content, "hello");

    // A mistyped text_content is dropped rather than failing the item, and the well-typed preview
    // beside it is kept.
    auto lenient = clip_item_from_server(parse(R"({"id":"a","content_type":"text","text_content":5,"preview":"p"})"));
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->text_content);
    EXPECT_EQ(lenient->preview, "p");
}

}  // namespace
}  // namespace quillane::state
