#include "base/text.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vector_paths.hpp"

namespace quillane::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  abc \t\n", "abc"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},            // NBSP, ideographic space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
        {"\xE2\x80\xA8 a b \xE2\x80\x8A", "a b"},  // line separator, hair space
        {"\xC2\x85", ""},                          // NEL alone
        {"", ""},
        {" \xFF ", "\xFF"},  // invalid byte stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Trim, UrlLosesTrailingSlashes) {
    EXPECT_EQ(trim_url(" https://x.example// "), "https://x.example");
    EXPECT_EQ(trim_url("///"), "");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},  // truncated 3-byte sequence: one subpart
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate: each byte on its own
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", fffd + fffd},  // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

// The well-formed byte sequences of the Unicode Standard, Table 3-7: the
// ground truth the checks below compare with.
bool well_formed_by_table(std::string_view s) {
    struct Row {
        int n;
        std::uint8_t lo[4], hi[4];
    };
    static constexpr Row rows[] = {
        {1, {0x00}, {0x7F}},
        {2, {0xC2, 0x80}, {0xDF, 0xBF}},
        {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
        {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
        {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
        {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
        {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
        {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
        {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
    };
    for (std::size_t i = 0; i < s.size();) {
        int matched = 0;
        for (const auto& row : rows) {
            if (i + row.n > s.size()) continue;
            bool ok = true;
            for (int k = 0; k < row.n && ok; ++k) {
                const auto b = static_cast<std::uint8_t>(s[i + k]);
                ok = b >= row.lo[k] && b <= row.hi[k];
            }
            if (ok) {
                matched = row.n;
                break;
            }
        }
        if (matched == 0) return false;
        i += static_cast<std::size_t>(matched);
    }
    return true;
}

using testing::on_every_path;

// The checks read 16 or 32 bytes at a time: a character is placed at every
// offset across three such blocks, with text after it or at the very end.
TEST(Utf8, NonAsciiAtEveryOffset) {
    const std::string characters[] = {
        "\xC2\x80",         "\xC3\xA9",         "\xDF\xBF",                          // two bytes
        "\xE0\xA0\x80",     "\xE2\x82\xAC",     "\xED\x9F\xBF",     "\xEF\xBF\xBF",  // three
        "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",                  // four
    };
    on_every_path([&] {
        for (const auto& c : characters) {
            for (std::size_t offset = 0; offset <= 70; ++offset) {
                for (std::size_t after : {0, 1, 2, 3, 16, 40}) {
                    const std::string text = std::string(offset, 'a') + c + std::string(after, 'z');
                    EXPECT_TRUE(is_valid_utf8(text)) << "offset " << offset << " after " << after;
                    // The same character cut short by its last byte.
                    const std::string cut =
                        std::string(offset, 'a') + c.substr(0, c.size() - 1) + std::string(after, 'z');
                    EXPECT_FALSE(is_valid_utf8(cut)) << "cut, offset " << offset << " after " << after;
                    // Two back to back.
                    EXPECT_TRUE(is_valid_utf8(std::string(offset, 'a') + c + c + std::string(after, 'z')));
                }
            }
        }
    });
}

TEST(Utf8, InvalidSequenceJustAfterAnAsciiRun) {
    const std::string bad[] = {
        "\x80",
        "\xBF",  // continuation without a lead
        "\xC0\x80",
        "\xC1\xBF",      // overlong two bytes
        "\xE0\x9F\xBF",  // overlong three bytes
        "\xED\xA0\x80",
        "\xED\xBF\xBF",      // surrogates
        "\xF0\x8F\xBF\xBF",  // overlong four bytes
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFE",
        "\xFF",
        "\xC2",
        "\xE2\x82",
        "\xF0\x9F\x98",  // cut short at the end
        "\xC2"
        "A",
        "\xE2\x82"
        "A",
        "\xF0\x9F\x98"
        "A",
        "\xE2"
        "A\x82",         // cut short by ASCII
        "\xC3\xA9\x80",  // one continuation too many
        "\xE2\x82\xAC\xAC",
    };
    on_every_path([&] {
        for (const auto& b : bad) {
            for (std::size_t run = 0; run <= 70; ++run) {
                for (std::size_t after : {0, 5, 40}) {
                    const std::string text = std::string(run, 'q') + b + std::string(after, 'q');
                    EXPECT_FALSE(is_valid_utf8(text)) << "run " << run << " after " << after;
                }
            }
        }
    });
}

// Every pair of bytes, and sequences of three (and, after a four-byte lead,
// four) bytes built from the values at the edges of the ranges, at an offset
// in the first block and across the boundary of two, against the table.
TEST(Utf8, AgreesWithTheTableOfWellFormedSequences) {
    const std::uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                  0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> sequences;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (int a = 0x80; a < 256; ++a) {
        for (auto b : edges) {
            for (auto c : edges) {
                sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                if (a < 0xF0) continue;
                for (auto d : edges) {
                    sequences.push_back(
                        {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
                }
            }
        }
    }
    on_every_path([&] {
        std::size_t disagreements = 0;
        for (const std::size_t offset : {0, 30}) {
            for (const auto& seq : sequences) {
                const std::string text = std::string(offset, 'x') + seq + "xy";
                if (is_valid_utf8(text) != well_formed_by_table(text) && ++disagreements <= 10) {
                    ADD_FAILURE() << "offset " << offset << ", bytes " << ::testing::PrintToString(seq);
                }
            }
        }
        EXPECT_EQ(disagreements, 0u);
    });
}

TEST(EscapeControls, WritesOutControlsAndBytesThatAreNotUtf8) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"quota", "quota"},
        {"", ""},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"x\n[2026-12-16 21:00:00.000] [vastrel_lib::sync] [info] forged",
         "x\\n[2026-12-16 21:00:00.000] [vastrel_lib::sync] [info] forged"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\xC2\x85next\xC2\x9B", "\\u{0085}next\\u{009b}"},  // NEL and CSI of C1
        {"line\xE2\x80\xA8para\xE2\x80\xA9"
         "end",
         "line\\u{2028}para\\u{2029}end"},                                   // Unicode separators
        {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},            // their neighbours stay
        {"\xC2\xA0 é ✓ \xF0\x9F\x98\x80", "\xC2\xA0 é ✓ \xF0\x9F\x98\x80"},  // printable stays
        {"a\xFF\xE2\x82", "a\\xff\\xe2\\x82"},                               // not UTF-8: byte by byte
        {"back\\slash \"q\"", "back\\slash \"q\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(OsError, HasTheCodeInParentheses) { EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)"); }

}  // namespace
}  // namespace quillane::text
