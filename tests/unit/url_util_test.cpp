/*
 * Checks encode_path_segment against a table of cases, one parameterized test per pair of input
 * and expected output. The table expects letters, digits and "-._~" to pass through unchanged, and
 * every other byte to become percent-encoded with upper-case hex, including bytes outside ASCII. A
 * segment that is exactly "." or ".." is expected to be encoded whole.
 */
#include "core/url_util.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillane::http {
namespace {

// One table row: the raw segment and the exact string expected back.
struct SegmentCase {
    std::string input;
    std::string encoded;
};

class EncodePathSegment : public testing::TestWithParam<SegmentCase> {};

TEST_P(EncodePathSegment, EncodesEverythingButUnreservedCharacters) {
    EXPECT_EQ(encode_path_segment(GetParam().input), GetParam().encoded);
}

// "%2F" becoming "%252F" shows the input is never treated as already encoded. The last case gives
// its length, 5, so the embedded NUL stays in the string.
INSTANTIATE_TEST_SUITE_P(Cases, EncodePathSegment,
                         testing::Values(SegmentCase{"", ""}, SegmentCase{"AZaz09-._~", "AZaz09-._~"},
                                         SegmentCase{"item-42_v1.2~x", "item-42_v1.2~x"},
                                         // Characters that would change the route or the request.
                                         SegmentCase{"a/b", "a%2Fb"}, SegmentCase{"a?b=c", "a%3Fb%3Dc"},
                                         SegmentCase{"a#frag", "a%23frag"}, SegmentCase{"100%", "100%25"},
                                         SegmentCase{"%2F", "%252F"}, SegmentCase{"a b+c", "a%20b%2Bc"},
                                         SegmentCase{"../admin", "..%2Fadmin"}, SegmentCase{"\\", "%5C"},
                                         SegmentCase{":@!$&'()*,;", "%3A%40%21%24%26%27%28%29%2A%2C%3B"},
                                         // Dot segments: the whole segment is encoded, dots elsewhere are not.
                                         SegmentCase{".", "%2E"}, SegmentCase{"..", "%2E%2E"},
                                         SegmentCase{"...", "..."}, SegmentCase{".a", ".a"},
                                         // Bytes outside ASCII, control bytes and NUL, with upper-case hex.
                                         SegmentCase{"\xC3\xA9", "%C3%A9"}, SegmentCase{"\xFF\xFE", "%FF%FE"},
                                         SegmentCase{std::string("a\0b\n\x7F", 5), "a%00b%0A%7F"}));

}  // namespace
}  // namespace quillane::http
