#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quillane::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"  abc \t\n", "abc"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},            // NBSP, ideographic space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
        {"\xE2\x80\xA8 a b \xE2\x80\x8A", "a b"},  // line separator, hair space
        {"\xC2\x85", ""},                           // NEL alone
        {"", ""},
        {" \xFF ", "\xFF"},                         // invalid byte stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, UrlLosesTrailingSlashes) {
    EXPECT_EQ(trim_url(" https://x.example// "), "https://x.example");
    EXPECT_EQ(trim_url("///"), "");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case { std::string in, out; };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82", fffd},                     // truncated 3-byte sequence: one subpart
        {"\xE2\x82" "A", fffd + "A"},
        {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate: each byte on its own
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", fffd + fffd},              // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

TEST(OsError, HasTheCodeInParentheses) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quillane::text
