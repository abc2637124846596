/*
 * Tests the clipboard image codecs: PNG decoding and encoding, packed-bitmap decoding and V5
 * encoding, BMP file wrapping, and telling formats apart in decode_image_file. PNG fixtures are
 * written by libpng from a fixed sample pattern, and the expected RGBA is worked out separately
 * from the same raw samples, so a decoder fault cannot hide in both. Damaged PNGs are made by
 * editing chunks and recomputing their CRCs. Bitmaps are assembled with the dib and header_bytes
 * helpers. A final test truncates and randomly damages valid seeds and accepts either no image or
 * a correctly sized one.
 */
#include "core/image_codec.hpp"

#include "bitmap_builder.hpp"
#include "platform/clipboard_backend.hpp"
#include "png_fixtures.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace quillane::clipboard {
namespace {

using namespace test;

// Takes the bytes as given, so tests can also build images whose byte count does not match w * h *
// 4.
ClipboardImage rgba(std::uint32_t w, std::uint32_t h, Bytes bytes) { return {w, h, std::move(bytes)}; }

// A test pattern with every channel varying and some fully transparent
// pixels whose colour must survive anyway.
ClipboardImage pattern(std::uint32_t w, std::uint32_t h) {
    // The size is computed in std::size_t, so w * h * 4 cannot wrap in 32 bits.
    ClipboardImage img{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.bytes[(std::size_t{y} * w + x) * 4];
            // Each channel wraps modulo 256 through the cast; for x = 3, y = 2 the pixel is (113,
            // 113, 11, 93).
            p[0] = static_cast<std::uint8_t>(x * 37 + y);
            p[1] = static_cast<std::uint8_t>(y * 53 + 7);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 11);
            // Alpha is 0 where (x + y) % 3 == 0, for example at (0, 0) or (1, 2), while the colour
            // there still varies, so any code that drops colour under zero alpha fails a round
            // trip.
            p[3] = static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : x * 29 + y * 3);
        }
    return img;
}

// ---- PNG files written by libpng itself, in every colour type ----------------

struct PngSpec {
    std::string name;
    // A libpng PNG_COLOR_TYPE_* value; together with bit_depth it must be a combination libpng
    // will write.
    int colour_type;
    int bit_depth;
    bool interlaced = false;
    // For a palette, adds a four-entry alpha table; for grey or RGB, adds a colour key equal to
    // the sample at (1, 1).
    bool with_trns = false;
    // Only the interlaced cases and the 1 x 1 case override the 5 x 3 default.
    std::uint32_t width = 5;
    std::uint32_t height = 3;
};

// Samples per pixel; the default branch covers palette images, which store one index sample.
int channels_of(int colour_type) {
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
    }
}

struct PngSample {
    // The PNG file bytes; expected holds the 8-bit RGBA a correct decoder must produce from them.
    Bytes file;
    ClipboardImage expected;
};

// State shared with the libpng write callback through the io pointer; rows points into buffers
// owned by make_png, which must outlive the write.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes out;
    std::vector<png_bytep> rows;
};

// The libpng write callback: appends each block libpng emits to the PngWrite that png_set_write_fn
// registered.
void append_to(png_structp png, png_bytep data, std::size_t length) {
    auto& w = *static_cast<PngWrite*>(png_get_io_ptr(png));
    w.out.insert(w.out.end(), data, data + length);
}

// Returns false when libpng reports an error by jumping back to the setjmp point; the function
// holds no locals with destructors for that jump to skip.
bool run_write(PngWrite& w, const PngSpec& s, const png_color* palette, int palette_size, const png_byte* trns,
               int trns_count, const png_color_16* trns_colour) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_write_fn(w.png, &w, append_to, nullptr);
    png_set_IHDR(w.png, w.info, s.width, s.height, s.bit_depth, s.colour_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // palette_size is 0 for every non-palette type, so only palette images get a PLTE chunk.
    if (palette_size > 0) png_set_PLTE(w.png, w.info, palette, palette_size);
    // One call serves both kinds of tRNS: the alpha list for palettes, or the colour key for grey
    // and RGB.
    if (trns_count > 0 || trns_colour != nullptr) png_set_tRNS(w.png, w.info, trns, trns_count, trns_colour);
    // libpng needs this order: header chunks, then the rows, then the end chunk.
    png_write_info(w.png, w.info);
    png_write_image(w.png, w.rows.data());
    png_write_end(w.png, nullptr);
    return true;
}

// Samples follow a fixed pattern; the expected RGBA is worked out here from
// the samples, independently of the decoder's transformations.
PngSample make_png(const PngSpec& s) {
    const int channels = channels_of(s.colour_type);
    const bool palette = s.colour_type == PNG_COLOR_TYPE_PALETTE;
    // The largest sample value: 1 for 1-bit, 15 for 4-bit, 65535 for 16-bit.
    const std::uint32_t max_sample = (1u << s.bit_depth) - 1;
    // Capped at 7 entries, so 1-bit gets 2 entries, 2-bit gets 4, and 4- and 8-bit get 7; every
    // index then fits the depth.
    const int palette_size = palette ? std::min(1 << s.bit_depth, 7) : 0;
    auto sample = [&](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
        // Indices cycle through the palette: (x + 2y) % palette_size.
        if (palette) return (x + 2 * y) % static_cast<std::uint32_t>(palette_size);
        // Mixes position and channel, then masks to the depth; at (1, 1) channel 0 this is 4387,
        // which is 35 at 8 bits.
        const std::uint32_t v = x * 4099u + y * 257u + static_cast<std::uint32_t>(c) * 9109u + x * y * 31u;
        return v & max_sample;
    };
    auto to8 = [&](std::uint32_t v) -> std::uint8_t {
        // 16-bit samples keep their high byte; shallower ones are scaled to 0..255, so a 2-bit 2
        // becomes 170 and a 1-bit 1 becomes 255.
        return static_cast<std::uint8_t>(s.bit_depth == 16 ? v >> 8 : v * 255 / max_sample);
    };

    // Entry i is (40i, 255 - 30i, 7i + 1), so the seventh entry, i = 6, is (240, 75, 43).
    std::vector<png_color> colours;
    for (int i = 0; i < palette_size; ++i)
        colours.push_back(
            {static_cast<png_byte>(i * 40), static_cast<png_byte>(255 - i * 30), static_cast<png_byte>(i * 7 + 1)});
    std::vector<png_byte> trns;  // palette alpha, shorter than the palette
    std::optional<png_color_16> trns_colour;
    // Zeroed so grey images, which fill only key[0], still give defined green and blue fields.
    std::uint32_t key[3] = {};
    if (s.with_trns && palette) trns = {0, 128, 255, 64};
    if (s.with_trns && !palette) {
        // Keying on the sample at (1, 1) makes sure at least that pixel turns transparent.
        for (int c = 0; c < channels; ++c) key[c] = sample(1, 1, c);
        png_color_16 k{};
        // Both the grey and the RGB fields are filled, so the same struct suits either colour
        // type.
        k.gray = static_cast<png_uint_16>(key[0]);
        k.red = static_cast<png_uint_16>(key[0]);
        k.green = static_cast<png_uint_16>(key[1]);
        k.blue = static_cast<png_uint_16>(key[2]);
        trns_colour = k;
    }

    // Rows are bit-packed and rounded up to whole bytes: 5 one-bit greys take 1 byte, 5
    // sixteen-bit RGB pixels take 30.
    const std::size_t row_bytes = (std::size_t{s.width} * channels * s.bit_depth + 7) / 8;
    // Rows start zeroed because sub-byte samples are ORed into place.
    std::vector<Bytes> rows(s.height, Bytes(row_bytes, 0));
    PngSample out;
    out.expected = {s.width, s.height, Bytes(std::size_t{s.width} * s.height * 4)};
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x) {
            std::uint32_t v[4] = {};
            for (int c = 0; c < channels; ++c) {
                v[c] = sample(x, y, c);
                // The sample's bit offset within its row.
                const std::size_t bit = (std::size_t{x} * channels + c) * s.bit_depth;
                // 16-bit samples are stored most significant byte first, as PNG requires.
                if (s.bit_depth == 16) {
                    rows[y][bit / 8] = static_cast<std::uint8_t>(v[c] >> 8);
                    rows[y][bit / 8 + 1] = static_cast<std::uint8_t>(v[c]);
                } else {
                    // Sub-byte samples fill each byte from the top: a 2-bit sample at bit offset 2
                    // is shifted left by 4; an 8-bit sample is not shifted.
                    rows[y][bit / 8] |= static_cast<std::uint8_t>(v[c] << (8 - s.bit_depth - bit % 8));
                }
            }
            // The expected pixel comes from the raw values in v, not from anything libpng does.
            std::uint8_t* e = &out.expected.bytes[(std::size_t{y} * s.width + x) * 4];
            switch (s.colour_type) {
            case PNG_COLOR_TYPE_PALETTE: {
                const png_color& col = colours[v[0]];
                e[0] = col.red;
                e[1] = col.green;
                e[2] = col.blue;
                // The alpha list has four entries, so indices 4 and above stay opaque.
                e[3] = v[0] < trns.size() ? trns[v[0]] : 255;
                break;
            }
            case PNG_COLOR_TYPE_GRAY:
                e[0] = e[1] = e[2] = to8(v[0]);
                // The key is compared at full depth, so for 16-bit grey only an exact 16-bit match
                // is transparent.
                e[3] = s.with_trns && v[0] == key[0] ? 0 : 255;
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                e[0] = e[1] = e[2] = to8(v[0]);
                e[3] = to8(v[1]);
                break;
            case PNG_COLOR_TYPE_RGB:
                for (int c = 0; c < 3; ++c) e[c] = to8(v[c]);
                // RGB transparency needs all three channels to match the key.
                e[3] = s.with_trns && v[0] == key[0] && v[1] == key[1] && v[2] == key[2] ? 0 : 255;
                break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                for (int c = 0; c < 4; ++c) e[c] = to8(v[c]);
                break;
            }
        }

    PngWrite w;
    for (auto& r : rows) w.rows.push_back(r.data());
    // With null error callbacks libpng uses its default handling, which jumps back to the setjmp
    // point in run_write.
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    w.info = png_create_info_struct(w.png);
    const bool written = run_write(w, s, colours.data(), palette_size, trns.data(), static_cast<int>(trns.size()),
                                   trns_colour ? &*trns_colour : nullptr);
    // Both structs are destroyed whether or not the write succeeded.
    png_destroy_write_struct(&w.png, &w.info);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(written) << s.name;
    out.file = std::move(w.out);
    return out;
}

const std::vector<PngSpec>& png_specs() {
    // Positional fields: name, colour type, depth, interlaced, with_trns, width, height.
    static const std::vector<PngSpec> specs = {
        {"grey 1 bit", PNG_COLOR_TYPE_GRAY, 1},
        {"grey 2 bit", PNG_COLOR_TYPE_GRAY, 2},
        {"grey 4 bit", PNG_COLOR_TYPE_GRAY, 4},
        {"grey 8 bit", PNG_COLOR_TYPE_GRAY, 8},
        {"grey 16 bit", PNG_COLOR_TYPE_GRAY, 16},
        {"grey 8 bit, tRNS", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"grey 16 bit, tRNS", PNG_COLOR_TYPE_GRAY, 16, false, true},
        {"grey+alpha 8 bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey+alpha 16 bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"RGB 8 bit", PNG_COLOR_TYPE_RGB, 8},
        {"RGB 16 bit", PNG_COLOR_TYPE_RGB, 16},
        {"RGB 8 bit, tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"RGBA 8 bit", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"RGBA 16 bit", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"palette 1 bit", PNG_COLOR_TYPE_PALETTE, 1},
        {"palette 2 bit", PNG_COLOR_TYPE_PALETTE, 2},
        {"palette 4 bit, tRNS", PNG_COLOR_TYPE_PALETTE, 4, false, true},
        {"palette 8 bit", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette 8 bit, tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, true},
        {"RGBA 8 bit, interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false, 9, 7},
        {"grey 2 bit, interlaced", PNG_COLOR_TYPE_GRAY, 2, true, false, 11, 9},
        {"palette 4 bit, interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true, 10, 10},
        {"RGB 16 bit, interlaced", PNG_COLOR_TYPE_RGB, 16, true, false, 3, 5},
        {"grey 1 bit, 1 x 1", PNG_COLOR_TYPE_GRAY, 1, false, false, 1, 1},
    };
    return specs;
}

const PngSpec& spec_named(const std::string& name) {
    for (const auto& s : png_specs())
        if (s.name == name) return s;
    // An unknown name throws, so a renamed spec makes the tests that use it fail loudly instead of
    // using a wrong fixture.
    throw std::logic_error("no PNG spec " + name);
}

TEST(DecodePng, EveryColourTypeAndDepthBecomesRgba8) {
    for (const auto& spec : png_specs()) {
        const PngSample sample = make_png(spec);
        const auto image = decode_png(sample.file);
        // ASSERT ends the whole test at the first spec that fails to decode.
        ASSERT_TRUE(image.has_value()) << spec.name;
        EXPECT_EQ(image->width, spec.width) << spec.name;
        EXPECT_EQ(image->height, spec.height) << spec.name;
        EXPECT_EQ(image->bytes, sample.expected.bytes) << spec.name;
    }
}

// Chunk surgery for crafted files: rewrite a chunk's data and fix its CRC.
std::size_t find_chunk(const Bytes& png, const char* type) {
    // Chunks start after the 8-byte signature; each is a 4-byte big-endian length, a 4-byte type,
    // the data and a 4-byte CRC, hence the step of 12 + length. Returns the offset of the length
    // field, or npos when the type is absent.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // The loop condition ensures the length and type bytes lie inside the buffer.
        const std::uint32_t length = std::uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
        at += 12 + length;
    }
    return std::string::npos;
}

void fix_crc(Bytes& png, std::size_t chunk_at) {
    const std::uint32_t length =
        std::uint32_t{png[chunk_at]} << 24 | png[chunk_at + 1] << 16 | png[chunk_at + 2] << 8 | png[chunk_at + 3];
    // The PNG CRC covers the type and the data but not the length field.
    const uLong crc = crc32(0, &png[chunk_at + 4], 4 + length);
    // The CRC is stored big-endian straight after the data.
    for (int i = 0; i < 4; ++i) png[chunk_at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Precondition: the file has an IHDR chunk, since an npos offset would index far out of range.
Bytes with_size(Bytes png, std::uint32_t width, std::uint32_t height) {
    const std::size_t ihdr = find_chunk(png, "IHDR");
    for (int i = 0; i < 4; ++i) {
        // Width and height are the first 8 bytes of IHDR data, both big-endian; the CRC is then
        // fixed so that only the size is wrong.
        png[ihdr + 8 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[ihdr + 12 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    fix_crc(png, ihdr);
    return png;
}

TEST(DecodePng, DamagedFilesGiveNothingAndLibpngStaysSilent) {
    // A valid 16 x 16 file, encoded with the default settings, from which each damaged case is
    // derived.
    const Bytes good = *encode_png(pattern(16, 16));
    ASSERT_TRUE(decode_png(good).has_value());

    Bytes bad_signature = good;
    bad_signature[1] = 'Q';
    Bytes bad_header_crc = good;
    // The byte at offset 10 lies in the width field; the CRC is left stale, so only the checksum
    // check can catch it.
    bad_header_crc[find_chunk(good, "IHDR") + 10] ^= 0x01;
    Bytes bad_deflate = good;  // CRC fixed, so the zlib stream itself is what is damaged
    const std::size_t idat = find_chunk(good, "IDAT");
    // The first two IDAT data bytes are the zlib stream header, and with the CRC repaired only
    // inflating can fail.
    bad_deflate[idat + 8] ^= 0xFF;
    bad_deflate[idat + 9] ^= 0xFF;
    fix_crc(bad_deflate, idat);
    // Everything before the first IDAT chunk, so the header is intact but no pixels follow.
    Bytes no_image_data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat));

    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"signature only", Bytes(good.begin(), good.begin() + 8)},
        {"wrong signature", bad_signature},
        {"header CRC wrong", bad_header_crc},
        {"deflate stream damaged", bad_deflate},
        {"no image data", no_image_data},
        {"cut in the image data", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 20))},
        {"zero width", with_size(good, 0, 16)},
        {"width over 2^31", with_size(good, 0x80000000u, 16)},
        {"more pixels than the data could hold", with_size(good, 100000, 100000)},
        {"just over the pixel limit", with_size(good, 8192, 4097)},
        {"taller than the data", with_size(good, 16, 4000)},
    };
    ::testing::internal::CaptureStderr();
    // Every case is expected to give no image; the stderr capture around the loop checks that no
    // libpng message was printed.
    for (const auto& c : cases) EXPECT_FALSE(decode_png(c.file).has_value()) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// What a decode allocates is the RGBA it makes: a few KB of 1-bit zeros must
// not become hundreds of MiB, while a flat screen and a large image whose
// file carries its detail still decode.
TEST(DecodePng, TheRgbaMadeIsBoundedByTheFileAndThePixelLimit) {
    const struct {
        const char* name;
        std::uint32_t width, height;
        bool noise;
        bool decodes;
    } cases[] = {
        {"a flat 4K screen", 3840, 2160, false, true},
        {"3000 x 3000 of noise", 3000, 3000, true, true},
        {"16 KB making 512 MiB (11585 x 11585 of zeros)", 11585, 11585, false, false},
        {"a few KB making 95 MiB (5000 x 5000 of zeros)", 5000, 5000, false, false},
        {"noise just over the pixel limit", 8192, 4097, true, false},
    };
    for (const auto& c : cases) {
        // Builds a 1-bit PNG of the given size, filled with noise or with zeros.
        const Bytes file = quillane::testing::one_bit_png(c.width, c.height, c.noise);
        ASSERT_FALSE(file.empty()) << c.name;
        const auto image = decode_png(file);
        // The flat 4K screen is 8,294,400 pixels and decodes, but 5000 x 5000 zeros, 25,000,000
        // pixels, is refused even though 8192 x 4096 is the pixel limit, because its file is only
        // a few KB.
        EXPECT_EQ(image.has_value(), c.decodes) << c.name << " (" << file.size() << " bytes)";
        // The size is checked only when an image was both expected and produced; any other
        // mismatch has already failed above.
        if (image && c.decodes) {
            EXPECT_EQ(image->width, c.width) << c.name;
            EXPECT_EQ(image->bytes.size(), std::size_t{c.width} * c.height * 4) << c.name;
        }
    }
}

// ---- PNG encoding -------------------------------------------------------------

TEST(EncodePng, OnePixelComesBackUnchanged) {
    // Alpha 0x7F is partial, and the whole image is compared, so colour under partial alpha must
    // survive exactly.
    const ClipboardImage one = rgba(1, 1, {0x12, 0xAB, 0x00, 0x7F});
    const auto file = encode_png(one);
    ASSERT_TRUE(file.has_value());
    const auto back = decode_png(*file);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, one);
}

TEST(EncodePng, EverySettingIsLossless) {
    const ClipboardImage img = pattern(37, 19);
    // Level 0 stores the data uncompressed and level 9 compresses hardest; every setting must
    // decode to the same pixels.
    const PngEncoding encodings[] = {
        clipboard_png_encoding, libpng_default_encoding, {0, PngFilters::none}, {9, PngFilters::adaptive}};
    for (const auto& e : encodings) {
        const auto file = encode_png(img, e);
        ASSERT_TRUE(file.has_value()) << e.zlib_level;
        EXPECT_EQ(decode_png(*file), img) << e.zlib_level;
    }
}

TEST(EncodePng, RefusesImagesWhoseBytesDoNotMatchTheirSize) {
    const ClipboardImage cases[] = {
        rgba(0, 0, {}), rgba(0, 3, {}), rgba(2, 2, Bytes(15)), rgba(2, 2, Bytes(17)), rgba(0x80000000u, 1, Bytes(4)),
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(encode_png(c).has_value()) << c.width << "x" << c.height;
        // The packed-bitmap encoder must refuse the same images.
        EXPECT_FALSE(encode_dib_v5(c).has_value()) << c.width << "x" << c.height;
    }
}

// ---- Bitmaps ------------------------------------------------------------------

Bytes repeat(const Bytes& pixel, int times) {
    // Returns an empty buffer when times is 0 or less.
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

std::uint32_t rgb_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Packs a colour as 0x00RRGGBB, the value of a bitmap colour-table entry.
    return std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
}

TEST(DecodeDib, ReadsEveryLayoutTopRowFirst) {
    const DibHeader v5_24{.width = 2, .height = 2};
    DibHeader top_down = v5_24;
    top_down.height = -2;
    // Two rows of two pixels, B G R order, padded to 8 bytes.
    const Bytes row_a = {1, 2, 3, 4, 5, 6, 0, 0};
    const Bytes row_b = {7, 8, 9, 10, 11, 12, 0, 0};
    // Row a first, each B G R triple turned into R G B with alpha 255.
    const Bytes image_ab = {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255};
    // A positive height means the first stored row is the bottom one, so row b comes out on top.
    const Bytes image_ba = {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255};

    const Bytes bgra = {10, 20, 30, 0x80, 40, 50, 60, 0x00};  // one row of two 32-bit pixels
    // Only an alpha mask is set, selecting the fourth byte of each pixel.
    const DibHeader v5_32{.width = 2, .height = 1, .bit_count = 32, .masks = {0, 0, 0, 0xFF000000}};
    DibHeader v5_32_no_alpha = v5_32;
    v5_32_no_alpha.masks = {};
    DibHeader info_32 = v5_32;
    // A 40-byte header has no mask fields, so the alpha byte is ignored and the pixels come out
    // opaque.
    info_32.size = 40;
    // Red in the lowest byte, so the pixel bytes pass through unchanged.
    const DibHeader v5_rgba_order{.width = 2,
                                  .height = 1,
                                  .bit_count = 32,
                                  .compression = bi_bitfields,
                                  .masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}};
    DibHeader v3_32 = v5_32;
    v3_32.size = 56;
    DibHeader v4_32 = v5_32;
    v4_32.size = 108;

    // 16 bits without bit fields means 5-5-5; 0x4210 holds 16 in each field, which becomes 132,
    // while 31 becomes 255.
    const DibHeader rgb555{.width = 4, .height = 1, .bit_count = 16};
    // With a 40-byte header the three masks follow it as separate 32-bit values, ahead of the
    // pixels.
    const DibHeader info_565{.size = 40, .width = 2, .height = 1, .bit_count = 16, .compression = bi_bitfields};
    // In the 5-6-5 layout a green of 1 becomes 4 and a blue of 1 becomes 8.
    const DibHeader v2_565{.size = 52,
                           .width = 2,
                           .height = 1,
                           .bit_count = 16,
                           .compression = bi_bitfields,
                           .masks = {0xF800, 0x07E0, 0x001F, 0}};

    // colours_used 3 means a three-entry table, so index 2 is the third colour.
    const DibHeader pal8{.size = 40, .width = 3, .height = 1, .bit_count = 8, .colours_used = 3};
    const DibHeader pal4{.size = 40, .width = 3, .height = 1, .bit_count = 4, .colours_used = 2};
    const DibHeader pal1{.size = 40, .width = 9, .height = 2, .bit_count = 1};
    // colours_used defaults to 0, which here implies all 256 entries; index 200 maps to (200, 0,
    // 55).
    const DibHeader pal8_full{.size = 124, .width = 1, .height = 1, .bit_count = 8};
    Bytes full_table;
    // Builds the 256 table entries, entry i being (i, 0, 255 - i).
    for (int i = 0; i < 256; ++i) {
        const Bytes e = le32(rgb_colour(static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(255 - i)));
        full_table.insert(full_table.end(), e.begin(), e.end());
    }

    const struct {
        const char* name;
        Bytes dib;
        std::uint32_t width, height;
        Bytes expected;
    } cases[] = {
        {"24 bit, bottom-up", dib(v5_24, {row_a, row_b}), 2, 2, image_ba},
        {"24 bit, top-down", dib(top_down, {row_a, row_b}), 2, 2, image_ab},
        {"24 bit, last row unpadded", dib(v5_24, {row_a, Bytes(row_b.begin(), row_b.end() - 2)}), 2, 2, image_ba},
        {"32 bit RGB with alpha mask keeps alpha", dib(v5_32, {bgra}), 2, 1, {30, 20, 10, 0x80, 60, 50, 40, 0}},
        {"32 bit RGB with alpha mask, V3 header", dib(v3_32, {bgra}), 2, 1, {30, 20, 10, 0x80, 60, 50, 40, 0}},
        {"32 bit RGB with alpha mask, V4 header", dib(v4_32, {bgra}), 2, 1, {30, 20, 10, 0x80, 60, 50, 40, 0}},
        {"32 bit RGB without alpha mask is opaque",
         dib(v5_32_no_alpha, {bgra}),
         2,
         1,
         {30, 20, 10, 255, 60, 50, 40, 255}},
        {"32 bit RGB, 40-byte header is opaque", dib(info_32, {bgra}), 2, 1, {30, 20, 10, 255, 60, 50, 40, 255}},
        {"32 bit with all-zero alpha keeps it", dib(v5_32, {{1, 2, 3, 0, 4, 5, 6, 0}}), 2, 1, {3, 2, 1, 0, 6, 5, 4, 0}},
        {"32 bit bit fields in RGBA order",
         dib(v5_rgba_order, {{10, 20, 30, 40, 50, 60, 70, 0}}),
         2,
         1,
         {10, 20, 30, 40, 50, 60, 70, 0}},
        {"16 bit 5-5-5",
         dib(rgb555, {le16(0x7C00), le16(0x03E0), le16(0x001F), le16(0x4210)}),
         4,
         1,
         {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 132, 132, 132, 255}},
        {"16 bit 5-6-5, masks after a 40-byte header",
         dib(info_565, {le32(0xF800), le32(0x07E0), le32(0x001F), le16(0xF800), le16(0x07FF)}),
         2,
         1,
         {255, 0, 0, 255, 0, 255, 255, 255}},
        {"16 bit 5-6-5, V2 header", dib(v2_565, {le16(0x0020), le16(0x0001)}), 2, 1, {0, 4, 0, 255, 0, 0, 8, 255}},
        {"8 bit, short colour table",
         dib(pal8, {le32(rgb_colour(1, 2, 3)), le32(rgb_colour(4, 5, 6)), le32(rgb_colour(7, 8, 9)), {2, 0, 1, 0}}),
         3,
         1,
         {7, 8, 9, 255, 1, 2, 3, 255, 4, 5, 6, 255}},
        {"8 bit, full colour table",
         cat({header_bytes(pal8_full), full_table, {200, 0, 0, 0}}),
         1,
         1,
         {200, 0, 55, 255}},
        {"4 bit",
         dib(pal4, {le32(rgb_colour(0, 0, 0)), le32(rgb_colour(255, 255, 255)), {0x10, 0x10, 0, 0}}),
         3,
         1,
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"1 bit, two rows",
         dib(pal1, {le32(rgb_colour(9, 9, 9)), le32(rgb_colour(200, 100, 50)), {0x80, 0x80, 0, 0}, {0x00, 0x80, 0, 0}}),
         9, 2,
         cat({repeat({9, 9, 9, 255}, 8),
              {200, 100, 50, 255},
              {200, 100, 50, 255},
              repeat({9, 9, 9, 255}, 7),
              {200, 100, 50, 255}})},
    };
    // Worked case for "1 bit, two rows": height 2 is bottom-up, so the second stored row (0x00,
    // 0x80) comes out on top as eight index-0 pixels and then index 1 at x = 8.
    for (const auto& c : cases) {
        const auto image = decode_dib(c.dib);
        ASSERT_TRUE(image.has_value()) << c.name;
        EXPECT_EQ(image->width, c.width) << c.name;
        EXPECT_EQ(image->height, c.height) << c.name;
        EXPECT_EQ(image->bytes, c.expected) << c.name;
    }
}

TEST(DecodeDib, DamagedOrAbsurdBitmapsGiveNothing) {
    const Bytes pixel = {1, 2, 3, 0};
    // Copies the header, applies the change and returns the copy, so ok itself is never altered.
    auto with = [](DibHeader h, auto change) {
        change(h);
        return h;
    };
    const DibHeader ok{.width = 1, .height = 1};
    Bytes bad_header_size = dib(ok, {pixel});
    // Overwrites the lowest byte of the header-size field, giving an unsupported size of 200.
    bad_header_size[0] = 200;
    Bytes huge_header_size = dib(ok, {pixel});
    // Setting the highest byte of the size field makes the header claim more bytes than the data
    // holds.
    huge_header_size[3] = 0xFF;

    const struct {
        const char* name;
        Bytes dib;
    } cases[] = {
        {"empty", {}},
        {"shorter than any header", Bytes(39, 0)},
        {"header size 200", bad_header_size},
        {"header size beyond the data", huge_header_size},
        {"core header", cat({le32(12), le16(1), le16(1), le16(1), le16(24), pixel, Bytes(40, 0)})},
        {"zero width", dib(with(ok, [](auto& h) { h.width = 0; }), {pixel})},
        {"negative width", dib(with(ok, [](auto& h) { h.width = -1; }), {pixel})},
        {"zero height", dib(with(ok, [](auto& h) { h.height = 0; }), {pixel})},
        {"most negative height", dib(with(ok, [](auto& h) { h.height = INT32_MIN; }), {pixel})},
        {"sides of 2^31 - 1", dib(with(ok, [](auto& h) { h.width = h.height = INT32_MAX; }), {pixel})},
        {"stride overflowing 32 bits", dib(with(ok,
                                                [](auto& h) {
                                                    h.width = INT32_MAX;
                                                    h.bit_count = 32;
                                                }),
                                           {pixel})},
        {"just over the pixel limit", dib(with(ok,
                                               [](auto& h) {
                                                   // The test name places this 8192 x 4097 top-down
                                                   // image just over the pixel limit.
                                                   h.width = 8192;
                                                   h.height = -4097;
                                                   h.bit_count = 32;
                                               }),
                                          {pixel})},
        {"pixel data one byte short", dib(with(ok,
                                               [](auto& h) {
                                                   // Rows of 2 x 24-bit pixels pad to 8 bytes, and the
                                                   // last row needs only its 6 unpadded bytes, so 14
                                                   // bytes are required and 13 is one short.
                                                   h.width = 2;
                                                   h.height = 2;
                                               }),
                                          {Bytes(8 + 5, 0)})},
        {"no pixel data", dib(ok, {})},
        {"RLE8", dib(with(ok,
                          [](auto& h) {
                              // A 1024-byte table for 256 colours plus data; RLE8 compression is
                              // refused regardless.
                              h.bit_count = 8;
                              h.compression = bi_rle8;
                          }),
                     {Bytes(1024 + 4, 0)})},
        {"JPEG payload", dib(with(ok, [](auto& h) { h.compression = 4; }), {pixel})},
        {"PNG payload", dib(with(ok, [](auto& h) { h.compression = 5; }), {pixel})},
        {"unknown compression", dib(with(ok, [](auto& h) { h.compression = 99; }), {pixel})},
        {"0 bits per pixel", dib(with(ok, [](auto& h) { h.bit_count = 0; }), {pixel})},
        {"2 bits per pixel", dib(with(ok, [](auto& h) { h.bit_count = 2; }), {Bytes(16 + 4, 0)})},
        {"64 bits per pixel", dib(with(ok, [](auto& h) { h.bit_count = 64; }), {Bytes(8, 0)})},
        {"bit fields at 24 bits", dib(with(ok,
                                           [](auto& h) {
                                               h.compression = bi_bitfields;
                                               h.masks = {0xFF0000, 0xFF00, 0xFF, 0};
                                           }),
                                      {pixel})},
        {"mask with a gap", dib(with(ok,
                                     [](auto& h) {
                                         h.bit_count = 32;
                                         h.compression = bi_bitfields;
                                         h.masks = {0xF0F00000, 0xFF00, 0xFF, 0};
                                     }),
                                {pixel})},
        {"colour table larger than the depth allows", dib(with(ok,
                                                               [](auto& h) {
                                                                   h.bit_count = 4;
                                                                   // A 4-bit image can index 16 colours at most.
                                                                   h.colours_used = 17;
                                                               }),
                                                          {Bytes(17 * 4 + 4, 0)})},
        {"colour table beyond the data", dib(with(ok,
                                                  [](auto& h) {
                                                      h.bit_count = 8;
                                                      // A colour count of 0 implies the full 256-entry,
                                                      // 1024-byte table, but only 100 bytes follow.
                                                      h.colours_used = 0;
                                                  }),
                                             {Bytes(100, 0)})},
        {"index outside a short colour table", dib(with(ok,
                                                        [](auto& h) {
                                                            h.bit_count = 8;
                                                            // The pixel byte 2 indexes past a table that has
                                                            // only entries 0 and 1.
                                                            h.colours_used = 2;
                                                        }),
                                                   {Bytes(8, 0), {2, 0, 0, 0}})},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_dib(c.dib).has_value()) << c.name;
}

TEST(EncodeDibV5, WritesTheHeaderOtherProgramsExpect) {
    const ClipboardImage img = rgba(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const auto bitmap = encode_dib_v5(img);
    ASSERT_TRUE(bitmap.has_value());
    const DibHeader expected_fields{.width = 2,
                                    .height = 2,
                                    .bit_count = 32,
                                    .compression = bi_bitfields,
                                    .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}};
    Bytes expected = header_bytes(expected_fields);
    // Fields header_bytes does not set are patched in at their byte offsets within the 124-byte
    // header; size_image is 2 x 2 x 4 = 16 bytes.
    const Bytes size_image = le32(16), srgb = le32(0x73524742), intent = le32(4);
    std::copy(size_image.begin(), size_image.end(), expected.begin() + 20);
    std::copy(srgb.begin(), srgb.end(), expected.begin() + 56);
    std::copy(intent.begin(), intent.end(), expected.begin() + 108);
    // Bottom row first, blue green red alpha.
    const Bytes pixels = {11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8};
    EXPECT_EQ(*bitmap, cat({expected, pixels}));
}

TEST(EncodeDibV5, RoundTripsThroughTheDecoder) {
    // The pattern includes zero-alpha pixels with colour, which must come back unchanged.
    const ClipboardImage img = pattern(13, 6);
    const auto bitmap = encode_dib_v5(img);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(decode_dib(*bitmap), img);
}

// ---- BMP files ----------------------------------------------------------------

TEST(BmpFile, ConvertsToAndFromThePackedBitmap) {
    const ClipboardImage img = pattern(5, 4);
    // Encoding never fails here, since the image is well formed.
    const Bytes packed = *encode_dib_v5(img);
    const auto file = platform::bmp_file_from_dib(packed);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(Bytes(file->begin(), file->begin() + 14),
              cat({{'B', 'M'}, le32(static_cast<std::uint32_t>(14 + packed.size())), le32(0), le32(14 + 124)}));
    // Removing the file header must give back the packed bytes exactly.
    EXPECT_EQ(platform::dib_from_bmp_file(*file), packed);
    EXPECT_EQ(decode_image_file(*file), img);
}

TEST(BmpFile, PixelsAreFoundThroughTheFileHeaderOffset) {
    const DibHeader pal{.size = 40, .width = 2, .height = 1, .bit_count = 8, .colours_used = 2};
    const Bytes table = cat({le32(rgb_colour(10, 20, 30)), le32(rgb_colour(40, 50, 60))});
    // Index 1 then index 0, padded to 4 bytes, so the row comes out as the second colour then the
    // first.
    const Bytes row = {1, 0, 0, 0};
    const Bytes gap = {0xEE, 0xEE, 0xEE};
    const auto file = [&](std::uint32_t pixels_at, const Bytes& between) {
        return cat({{'B', 'M'}, le32(0), le32(0), le32(pixels_at), header_bytes(pal), table, between, row});
    };
    const ClipboardImage expected = rgba(2, 1, {40, 50, 60, 255, 10, 20, 30, 255});
    // The pixels sit right after the 14-byte file header, the 40-byte info header and the 8-byte
    // table.
    EXPECT_EQ(decode_image_file(file(14 + 40 + 8, {})), expected);
    // The decoder follows the offset past 3 filler bytes rather than assuming pixels follow the
    // table.
    EXPECT_EQ(decode_image_file(file(14 + 40 + 8 + 3, gap)), expected);
    EXPECT_FALSE(decode_image_file(file(14 + 40 + 4, {})).has_value()) << "offset inside the colour table";
    EXPECT_FALSE(decode_image_file(file(1000, {})).has_value()) << "offset beyond the file";
    // Four bytes are too short for a 14-byte file header.
    EXPECT_FALSE(platform::dib_from_bmp_file(Bytes{'B', 'M', 0, 0}).has_value());
    // Twenty zero bytes are not a bitmap the function can wrap.
    EXPECT_FALSE(platform::bmp_file_from_dib(Bytes(20, 0)).has_value());
}

TEST(DecodeImageFile, RecognisesPngAndBmpByTheirFirstBytesOnly) {
    const ClipboardImage img = pattern(3, 3);
    EXPECT_EQ(decode_image_file(*encode_png(img)), img);
    // Other common image signatures, and a packed bitmap lacking the 'BM' file header, all give
    // nothing.
    const Bytes others[] = {
        {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0},  // JPEG
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},       // GIF
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},      // WebP
        *encode_dib_v5(img),                                       // a bitmap without its file header
        {},
    };
    for (const auto& file : others) EXPECT_FALSE(decode_image_file(file).has_value());
}

// ---- Robustness -----------------------------------------------------------------

bool is_well_formed(const std::optional<ClipboardImage>& image) {
    // No image counts as well formed; an image must have positive sides, exactly w * h * 4 bytes,
    // and no more than max_image_bytes.
    return !image || (image->width > 0 && image->height > 0 &&
                      image->bytes.size() == std::size_t{image->width} * image->height * 4 &&
                      image->bytes.size() <= max_image_bytes);
}

// Truncations and random damage of valid files must never crash, read out of
// bounds (run under the sanitizers) or give an image of the wrong size.
TEST(Decoders, SurviveTruncationAndBitFlips) {
    struct Seed {
        const char* name;
        Bytes data;
        std::optional<ClipboardImage> (*decode)(std::span<const std::uint8_t>);
    };
    // Top-down 5 x 3 with 16 colours: a 64-byte table, then rows of 3 bytes padded to 4, 12 bytes
    // in all.
    const DibHeader pal4{.size = 40, .width = 5, .height = -3, .bit_count = 4, .colours_used = 16};
    // A 56-byte header carrying an alpha mask; 3 pixels of 16 bits pad to 8 bytes per row, 16
    // bytes for two rows.
    const DibHeader fields16{.size = 56,
                             .width = 3,
                             .height = 2,
                             .bit_count = 16,
                             .compression = bi_bitfields,
                             .masks = {0x7C00, 0x03E0, 0x001F, 0x8000}};
    std::vector<Seed> seeds = {
        {"PNG RGBA", *encode_png(pattern(7, 5)), decode_png},
        {"PNG palette tRNS interlaced", make_png(spec_named("palette 4 bit, interlaced")).file, decode_png},
        {"PNG grey 16 tRNS", make_png(spec_named("grey 16 bit, tRNS")).file, decode_png},
        {"bitmap V5 32 bit", *encode_dib_v5(pattern(4, 3)), decode_dib},
        {"bitmap 4 bit top-down", dib(pal4, {Bytes(64, 0x11), Bytes(12, 0x5A)}), decode_dib},
        {"bitmap 16 bit alpha", dib(fields16, {Bytes(16, 0xA5)}), decode_dib},
        {"BMP file", *platform::bmp_file_from_dib(*encode_dib_v5(pattern(3, 2))), decode_image_file},
    };
    // A fixed seed makes every damaged input reproducible, and each failure message names its
    // round.
    std::mt19937 random(20240611);
    for (const auto& seed : seeds) {
        // Each seed must decode while intact, otherwise the damage checks prove nothing.
        ASSERT_TRUE(seed.decode(seed.data).has_value()) << seed.name;
        // Every proper prefix, from the empty one up to one byte short, is tried.
        for (std::size_t length = 0; length < seed.data.size(); ++length) {
            const auto image = seed.decode(std::span(seed.data).first(length));
            EXPECT_TRUE(is_well_formed(image)) << seed.name << " cut at " << length;
        }
        for (int round = 0; round < 2000; ++round) {
            Bytes damaged = seed.data;
            // Between 1 and 4 bytes are damaged per round.
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                // Headers are where the sizes live: hit them more often.
                const std::size_t span = random() % 2 ? std::min<std::size_t>(damaged.size(), 140) : damaged.size();
                const std::size_t at = random() % span;
                // Three kinds of damage: flip one bit, set the byte to 0xFF, or replace it with a
                // random value.
                switch (random() % 3) {
                case 0: damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: damaged[at] = 0xFF; break;
                default: damaged[at] = static_cast<std::uint8_t>(random()); break;
                }
            }
            const auto image = seed.decode(damaged);
            EXPECT_TRUE(is_well_formed(image)) << seed.name << " round " << round;
        }
    }
}

}  // namespace
}  // namespace quillane::clipboard
