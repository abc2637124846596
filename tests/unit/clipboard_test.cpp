/*
 * Checks the clipboard layer against an in-memory fake that counts opens, open attempts and
 * writes, and can be made to hold the clipboard, fail reads or queries, or refuse writes. Text is
 * stored as UTF-16 with one terminator and read back as valid UTF-8. Images are placed as PNG and
 * V5 bitmap in one write, and reading prefers the PNG. Opening retries while another party holds
 * the clipboard, and every call must leave it closed. The read_ functions also report whether a
 * read failed, which is a separate answer from whether anything was there.
 */
#include "core/clipboard.hpp"

#include "base/text.hpp"
#include "bitmap_builder.hpp"
#include "fake_clipboard.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quillane::clipboard {
namespace {

using namespace test;
using platform::ClipboardFormat;
using Fake = fakes::FakeClipboard;

// Builds little-endian UTF-16 one unit at a time: {0xE9, 0} gives the bytes E9 00 00 00.
Bytes utf16(std::initializer_list<char16_t> units) {
    Bytes out;
    for (const char16_t u : units) put_le(out, u, 2);
    return out;
}

// 3 × 2 pixels of 4 RGBA bytes each, 24 bytes in all.
ClipboardImage sample_image() {
    // Transparent pixels keep their colour: a bitmap or a premultiplying
    // conversion would lose it, the PNG round trip must not.
    return {3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 0, 200, 100, 50, 255, 1, 2, 3, 4}};
}

// ---- Text ------------------------------------------------------------------------

TEST(ClipboardText, RoundTripsThroughTheUnicodeFormat) {
    // Covers an empty text, characters outside the 16-bit range, CR LF with a tab, and a text with
    // more units than a 16-bit count can hold.
    const std::string texts[] = {"", "plain", "Grüße, 世界 🎉", "line\r\nbreak\ttab", std::string(70000, 'x')};
    for (const auto& text : texts) {
        Fake fake;
        ASSERT_TRUE(set_clipboard_text(fake, text).ok());
        EXPECT_EQ(get_clipboard_text(fake), text);
        EXPECT_EQ(fake.formats(), std::set{ClipboardFormat::unicode_text});
        // The clipboard is closed again after each call.
        EXPECT_FALSE(fake.is_open());
    }
}

TEST(ClipboardText, IsStoredAsUtf16WithOneTerminator) {
    Fake fake;
    ASSERT_TRUE(set_clipboard_text(fake, "").ok());
    EXPECT_EQ(fake.data(ClipboardFormat::unicode_text), utf16({0}));
    ASSERT_TRUE(set_clipboard_text(fake, "é\xF0\x9F\x8E\x89").ok());
    // é is one unit, the four-byte UTF-8 sequence becomes a surrogate pair, and a single zero unit
    // ends the data.
    EXPECT_EQ(fake.data(ClipboardFormat::unicode_text), utf16({0xE9, 0xD83C, 0xDF89, 0}));
    ASSERT_TRUE(set_clipboard_text(fake, "a\xFF").ok());
    // An invalid UTF-8 byte is stored as U+FFFD, and the write still succeeds.
    EXPECT_EQ(fake.data(ClipboardFormat::unicode_text), utf16({'a', 0xFFFD, 0}));
}

TEST(ClipboardText, WritingReplacesWhateverWasThere) {
    Fake fake;
    fake.put({{ClipboardFormat::png, {1, 2, 3}}, {ClipboardFormat::dib_v5, {4, 5, 6}}});
    ASSERT_TRUE(set_clipboard_text(fake, "new").ok());
    EXPECT_EQ(fake.formats(), std::set{ClipboardFormat::unicode_text});
    // One write replaces every earlier format at once.
    EXPECT_EQ(fake.writes(), 1);
}

TEST(ClipboardText, ReadsUtf16AsOtherProgramsLeaveIt) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Reading stops at the first zero unit, accepts data without one, drops an odd last byte, and
    // needs at least one whole unit. A surrogate without its partner becomes U+FFFD, whose UTF-8
    // bytes fffd holds.
    const struct {
        const char* name;
        Bytes data;
        std::optional<std::string> text;
    } cases[] = {
        {"empty block", {}, std::nullopt},
        {"one byte", {'A'}, std::nullopt},
        {"terminated", utf16({'h', 'i', 0}), "hi"},
        {"unterminated", utf16({'h', 'i'}), "hi"},
        {"odd last byte is dropped", cat({utf16({'h', 'i'}), {'!'}}), "hi"},
        {"starts with zero", utf16({0, 'x', 0}), ""},
        {"embedded zero", utf16({'a', 'b', 0, 'c', 0}), "ab"},
        {"surrogate pair", utf16({0xD83D, 0xDE00, 0}), "\xF0\x9F\x98\x80"},
        {"lone high surrogate", utf16({0xD83D, 'A', 0}), fffd + "A"},
        {"lone low surrogate", utf16({'A', 0xDE00, 0}), "A" + fffd},
        {"high surrogate at the end", utf16({'A', 0xD83D}), "A" + fffd},
        {"high surrogate before zero", utf16({0xD83D, 0, 'x'}), fffd},
        {"two highs then a low", utf16({0xD83D, 0xD83D, 0xDE00}), fffd + "\xF0\x9F\x98\x80"},
        {"reversed pair", utf16({0xDE00, 0xD83D}), fffd + fffd},
    };
    for (const auto& c : cases) {
        Fake fake;
        fake.put(ClipboardFormat::unicode_text, c.data);
        EXPECT_EQ(get_clipboard_text(fake), c.text) << c.name;
    }
}

TEST(ClipboardText, AbsentOrUnreadableTextIsNothing) {
    Fake only_image;
    only_image.put(ClipboardFormat::png, *encode_png(sample_image()));
    // No text format means no text, even when an image is present.
    EXPECT_EQ(get_clipboard_text(only_image), std::nullopt);

    Fake unreadable;
    unreadable.put(ClipboardFormat::unicode_text, utf16({'a', 0}));
    unreadable.fail_reads_of(ClipboardFormat::unicode_text);
    // A failed read also gives nullopt, and the clipboard is closed afterwards.
    EXPECT_EQ(get_clipboard_text(unreadable), std::nullopt);
    EXPECT_FALSE(unreadable.is_open());
}

// A caller that remembers what it found must tell "nothing there" from "could
// not look": the first stands until the clipboard changes, the second not.
TEST(ClipboardReading, TellsAFailedReadFromAClipboardWithoutThatKind) {
    // failed marks a read that could not be done, as opposed to a clipboard that lacks the format;
    // data too short for one unit counts as absent, not as failed.
    enum class Fault { none, held, query_fails, text_unreadable };
    const struct {
        const char* name;
        std::vector<platform::ClipboardEntry> content;
        Fault fault;
        bool text_failed, image_failed;
    } cases[] = {
        {"empty", {}, Fault::none, false, false},
        {"an empty text", {{ClipboardFormat::unicode_text, utf16({0})}}, Fault::none, false, false},
        {"text data shorter than one unit", {{ClipboardFormat::unicode_text, {'a'}}}, Fault::none, false, false},
        {"image only", {{ClipboardFormat::png, *encode_png(sample_image())}}, Fault::none, false, false},
        {"held by another party", {}, Fault::held, true, true},
        {"formats cannot be asked", {{ClipboardFormat::unicode_text, utf16({'a', 0})}}, Fault::query_fails, true, true},
        {"text offered but unreadable",
         {{ClipboardFormat::unicode_text, utf16({'a', 0})}},
         Fault::text_unreadable,
         true,
         false},
    };
    for (const auto& c : cases) {
        Fake fake;
        fake.put(c.content);
        // Faults are counted in attempts or queries, so each read gets its own set before it runs;
        // a hold of open_attempts covers every retry of one read.
        const auto inject = [&] {
            if (c.fault == Fault::held) fake.hold_for_attempts(open_attempts);
            if (c.fault == Fault::query_fails) fake.fail_queries(2);
            if (c.fault == Fault::text_unreadable) fake.fail_reads_of(ClipboardFormat::unicode_text);
        };
        inject();
        const auto text = read_clipboard_text(fake);
        inject();
        const auto image = read_clipboard_image(fake);
        EXPECT_EQ(text.failed, c.text_failed) << c.name;
        // When the text is unreadable the image read does not fail, since that case offers no
        // image format at all.
        EXPECT_EQ(image.failed, c.image_failed) << c.name;
        if (text.failed) {
            EXPECT_EQ(text.value, std::nullopt) << c.name;
        }
        if (image.failed) {
            EXPECT_EQ(image.value, std::nullopt) << c.name;
        }
        EXPECT_FALSE(fake.is_open()) << c.name;
    }
}

TEST(ClipboardText, ArbitraryBytesReadAsValidUtf8WithoutZeros) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes data(random() % 64);
        // About a quarter of the bytes fall in 0xD8–0xDF, the top byte of surrogate units, so lone
        // and paired surrogates turn up often; the fixed seed makes every run the same.
        for (auto& b : data) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xD8 + random() % 8 : random());
        Fake fake;
        fake.put(ClipboardFormat::unicode_text, data);
        const auto text = get_clipboard_text(fake);
        // Any two bytes give some text: bad units become U+FFFD, and there is no NUL because
        // reading stops at a zero unit.
        ASSERT_EQ(text.has_value(), data.size() >= 2);
        if (text) {
            EXPECT_TRUE(text::is_valid_utf8(*text));
            EXPECT_EQ(text->find('\0'), std::string::npos);
        }
    }
}

TEST(ClipboardText, RefusedDataGivesTheFixedText) {
    Fake fake;
    fake.refuse_writes_of(ClipboardFormat::unicode_text);
    const Status status = set_clipboard_text(fake, "x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(
        status.error(),
        "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
    EXPECT_FALSE(fake.is_open());
}

// ---- Opening -------------------------------------------------------------------

TEST(ClipboardOpen, RetriesSixTimesWhileHeldByAnotherParty) {
    const struct {
        int held_for;
        bool succeeds;
        int attempts;
    } cases[] = {{0, true, 1}, {1, true, 2}, {2, true, 3}, {5, true, 6}, {6, false, 6}, {100, false, 6}};
    for (const auto& c : cases) {
        Fake fake;
        fake.put(ClipboardFormat::unicode_text, utf16({'o', 'l', 'd', 0}));
        fake.hold_for_attempts(c.held_for);
        const Status status = set_clipboard_text(fake, "new");
        EXPECT_EQ(status.ok(), c.succeeds) << c.held_for;
        EXPECT_EQ(fake.open_attempts(), c.attempts) << c.held_for;
        if (!c.succeeds) {
            EXPECT_EQ(status.error(), "The native clipboard is not accessible due to being held by another party.");
            EXPECT_EQ(fake.writes(), 0);
        }
        // With the hold lifted, a read shows whether the old text survived.
        fake.hold_for_attempts(0);
        EXPECT_EQ(get_clipboard_text(fake), c.succeeds ? "new" : "old");
    }
}

TEST(ClipboardOpen, ReadsOfAHeldClipboardGiveNothing) {
    Fake fake;
    fake.put({{ClipboardFormat::unicode_text, utf16({'t', 0})}, {ClipboardFormat::png, *encode_png(sample_image())}});
    ASSERT_TRUE(get_clipboard_image(fake).has_value());
    // Each of the three calls meets six refused attempts: both reads give nullopt and the write
    // fails.
    fake.hold_for_attempts(6);
    EXPECT_EQ(get_clipboard_text(fake), std::nullopt);
    fake.hold_for_attempts(6);
    EXPECT_EQ(get_clipboard_image(fake), std::nullopt);
    fake.hold_for_attempts(6);
    EXPECT_FALSE(set_clipboard_image(fake, sample_image()).ok());
    // Only the first image read opened the clipboard; six tries for each of the three held calls
    // give 1 + 3 * 6 = 19 attempts.
    EXPECT_EQ(fake.opens(), 1);
    EXPECT_EQ(fake.open_attempts(), 1 + 3 * 6);
}

TEST(ClipboardOpen, AnotherThreadHoldingItCountsAsAnotherParty) {
    Fake fake;
    {
        // While the try_open handle lives the clipboard stays open, and the layer treats that like
        // any other holder.
        const auto held = fake.try_open();
        ASSERT_NE(held, nullptr);
        const Status status = set_clipboard_text(fake, "x");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), held_by_another_party_error);
        EXPECT_EQ(get_clipboard_text(fake), std::nullopt);
    }
    // Once the handle leaves scope, the clipboard opens again.
    EXPECT_TRUE(set_clipboard_text(fake, "x").ok());
    EXPECT_FALSE(fake.is_open());
}

// ---- Images --------------------------------------------------------------------

TEST(ClipboardImageRead, PrefersPngAndNeverFallsBackFromADamagedOne) {
    const ClipboardImage png_image = sample_image();
    const Bytes png = *encode_png(png_image);
    const ClipboardImage dib_image{1, 1, {9, 8, 7, 200}};
    const Bytes dib_v5 = *encode_dib_v5(dib_image);
    // A 24-bit bitmap as another program would leave it: 2 x 1, bottom-up.
    const Bytes dib_24 = dib({.width = 2, .height = 1}, {{1, 2, 3, 4, 5, 6, 0, 0}});
    // Half of a PNG cannot decode; the expected result is no image and no failure, so the bitmap
    // beside it is not tried.
    Bytes damaged_png = png;
    damaged_png.resize(png.size() / 2);
    const Bytes short_dib = dib({.size = 40, .width = 1, .height = 1}, {{1, 2, 3, 0}});

    const struct {
        const char* name;
        std::vector<platform::ClipboardEntry> content;
        bool png_unreadable;
        std::optional<ClipboardImage> image;
        bool failed;  // what read_clipboard_image tells beside the image
    } cases[] = {
        {"PNG and bitmap", {{ClipboardFormat::png, png}, {ClipboardFormat::dib_v5, dib_v5}}, false, png_image, false},
        {"bitmap only, with alpha", {{ClipboardFormat::dib_v5, dib_v5}}, false, dib_image, false},
        {"bitmap only, 24 bit",
         {{ClipboardFormat::dib_v5, dib_24}},
         false,
         ClipboardImage{2, 1, {3, 2, 1, 255, 6, 5, 4, 255}},
         false},
        {"damaged PNG beside a good bitmap",
         {{ClipboardFormat::png, damaged_png}, {ClipboardFormat::dib_v5, dib_v5}},
         false,
         std::nullopt,
         false},
        {"unreadable PNG beside a good bitmap",
         {{ClipboardFormat::png, png}, {ClipboardFormat::dib_v5, dib_v5}},
         true,
         std::nullopt,
         true},
        {"bitmap shorter than a V5 header", {{ClipboardFormat::dib_v5, short_dib}}, false, std::nullopt, false},
        {"text only", {{ClipboardFormat::unicode_text, utf16({'a', 0})}}, false, std::nullopt, false},
        {"empty", {}, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Fake fake;
        fake.put(c.content);
        // An unreadable PNG makes the read fail, again without trying the bitmap.
        if (c.png_unreadable) fake.fail_reads_of(ClipboardFormat::png);
        EXPECT_EQ(get_clipboard_image(fake), c.image) << c.name;
        const auto reading = read_clipboard_image(fake);
        EXPECT_EQ(reading.value, c.image) << c.name;
        EXPECT_EQ(reading.failed, c.failed) << c.name;
        EXPECT_FALSE(fake.is_open()) << c.name;
    }
    // The 124-byte minimum belongs to the clipboard read, not to the decoder.
    EXPECT_TRUE(decode_dib(short_dib).has_value());
}

TEST(ClipboardImageWrite, PlacesPngAndBitmapInOneStepAndReadsBackTheSamePixels) {
    Fake fake;
    fake.put(ClipboardFormat::unicode_text, utf16({'o', 'l', 'd', 0}));
    const auto counter_before = fake.change_count();
    const ClipboardImage img = sample_image();

    ASSERT_TRUE(set_clipboard_image(fake, img).ok());
    EXPECT_EQ(fake.writes(), 1);
    EXPECT_EQ(fake.opens(), 1);
    // Both formats arrive through a single open and a single write, replacing the old text.
    EXPECT_EQ(fake.formats(), (std::set{ClipboardFormat::png, ClipboardFormat::dib_v5}));
    EXPECT_NE(fake.change_count(), counter_before);
    EXPECT_EQ(decode_png(*fake.data(ClipboardFormat::png)), img);
    // The bitmap is byte for byte what encode_dib_v5 makes; the read-back prefers the PNG, so
    // transparent pixels keep their colour.
    EXPECT_EQ(fake.data(ClipboardFormat::dib_v5), encode_dib_v5(img));

    const auto back = get_clipboard_image(fake);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, img);
    EXPECT_EQ(pixel_digest(*back), pixel_digest(img));
}

TEST(ClipboardImageWrite, FailuresCarryTheClipboardLayersText) {
    const ClipboardImage img = sample_image();
    {
        Fake fake;
        fake.refuse_writes_of(ClipboardFormat::dib_v5);
        const Status status = set_clipboard_image(fake, img);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), std::string(unknown_error_prefix) + "the system refused the data");
        // The PNG placed before the bitmap was refused stays on the clipboard, yet the call as a
        // whole reports failure.
        EXPECT_EQ(fake.formats(), std::set{ClipboardFormat::png});
    }
    {
        Fake fake;
        fake.put(ClipboardFormat::unicode_text, utf16({'k', 'e', 'e', 'p', 0}));
        // A 2 × 2 image needs 16 RGBA bytes; with 15 the encoding fails before any open, so the
        // old text stays.
        const Status status = set_clipboard_image(fake, ClipboardImage{2, 2, Bytes(15)});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), image_not_encoded_error);
        EXPECT_EQ(fake.open_attempts(), 0) << "nothing to place, so the clipboard is left alone";
        EXPECT_EQ(get_clipboard_text(fake), "keep");
    }
}

TEST(PixelDigest, IsSha256OfTheRgbaBytes) {
    const ClipboardImage empty{0, 0, {}};
    const std::array<std::uint8_t, 32> sha256_of_nothing = {
        0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
        0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(pixel_digest(empty), sha256_of_nothing);
    const std::array<std::uint8_t, 32> sha256_of_abc = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // Width and height do not enter the digest: a 0 × 0 image carrying three bytes hashes exactly
    // those three bytes.
    EXPECT_EQ(pixel_digest(ClipboardImage{0, 0, {'a', 'b', 'c'}}), sha256_of_abc);
}

}  // namespace
}  // namespace quillane::clipboard
