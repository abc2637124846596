#pragma once
// Image decoding and encoding for the clipboard and the image download:
// PNG (libpng) and Windows bitmaps, to and from 8-bit RGBA.
//
// Every decoder takes untrusted bytes: sizes are checked against the data
// given before anything is allocated, images of more than max_image_pixels
// are refused, and so are PNG files whose RGBA would outgrow the file by more
// than deflate can expand (past a flat screen's worth); damaged input gives
// nothing.
// Nothing here logs, and libpng never prints or aborts.
// All functions are pure and may run on any thread at the same time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillane::clipboard {

using Bytes = std::vector<std::uint8_t>;

// An image read from or written to the clipboard: 8-bit RGBA, 4 bytes a
// pixel, rows from top to bottom without gaps; bytes.size() == width * height * 4.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes bytes;

    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// The largest image a clipboard holds here: 2^25 pixels (128 MiB as RGBA).
// That is an 8K screen (7680 x 4320) with room to spare, and as much as Qt's
// image reader builds by default (its allocation limit, 128 MiB), through
// which images in other forms come from other X11 clients anyway.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 25;
inline constexpr std::uint64_t max_image_bytes = max_image_pixels * 4;

// RGBA that a PNG file may make whatever its size: a flat 4K screen
// (3840 x 2160, 31.6 MiB) of one colour compresses to almost nothing in any
// colour type. Beyond it, the RGBA must be within deflate's ratio of the file
// (a 1-bit pixel becomes 4 bytes, so 16 KB of zeros could otherwise make 512 MiB).
inline constexpr std::uint64_t flat_image_bytes = 32ull * 1024 * 1024;

// A PNG file of any colour type, bit depth and interlacing, as 8-bit RGBA:
// 16-bit samples keep their high byte, palettes and low-depth grey expand,
// tRNS becomes alpha, images without alpha get 255. No gamma is applied.
std::optional<ClipboardImage> decode_png(std::span<const std::uint8_t> png);

// A packed device-independent bitmap (header first, no file header) with a
// BITMAPINFOHEADER or its V2 to V5 extensions: 1, 4 and 8 bits with a colour
// table, 16 and 32 bits with or without bit-field masks, 24 bits; bottom-up
// or top-down rows. Compressed (RLE, JPEG, PNG) bitmaps give nothing.
// Alpha comes from the alpha mask where the header has one. A 32-bit
// uncompressed bitmap whose header declares the alpha mask 0xFF000000 is read
// as a bit-field bitmap (masks 0x00FF0000, 0x0000FF00, 0x000000FF when its own
// colour masks are all zero), which keeps its alpha. An alpha channel that is
// zero in every pixel is taken as absent (alpha 255): producers that fill the
// fourth byte with nothing would otherwise hand over an invisible image.
std::optional<ClipboardImage> decode_dib(std::span<const std::uint8_t> dib);

// A downloaded image file, its format recognised by its leading bytes alone:
// PNG, or BMP (a file header, then a packed bitmap as for decode_dib).
// Every other format gives nothing.
std::optional<ClipboardImage> decode_image_file(std::span<const std::uint8_t> file);

// How many of libpng's row filters the encoder tries.
enum class PngFilters {
    none,
    sub,
    adaptive,  // libpng's default: all five, chosen row by row
};

struct PngEncoding {
    int zlib_level = 1;  // 0 to 9, or -1 for zlib's default (6)
    PngFilters filters = PngFilters::sub;
};

// What encode_png uses: see docs/architecture.md for the measurement.
inline constexpr PngEncoding clipboard_png_encoding{1, PngFilters::sub};
// libpng's classic API left at its defaults.
inline constexpr PngEncoding libpng_default_encoding{-1, PngFilters::adaptive};

// An RGBA PNG file with 8 bits a channel. Nothing for an image with a zero
// side, a side over 2^31 - 1, bytes.size() != width * height * 4, or an
// encoder failure.
std::optional<Bytes> encode_png(const ClipboardImage& image, PngEncoding encoding = clipboard_png_encoding);

// The bitmap the clipboard image write places beside the PNG: a 124-byte
// BITMAPV5HEADER (32 bits, BI_BITFIELDS with masks 0x00FF0000, 0x0000FF00,
// 0x000000FF and alpha 0xFF000000, sRGB, LCS_GM_IMAGES), then the rows bottom
// to top as blue, green, red, alpha. Nothing for the same images encode_png
// refuses, and for those over max_image_bytes.
std::optional<Bytes> encode_dib_v5(const ClipboardImage& image);

// SHA-256 of the RGBA bytes: what tells the clipboard watcher that an image
// it sees is the one the image download has just written.
std::array<std::uint8_t, 32> pixel_digest(const ClipboardImage& image);

}  // namespace quillane::clipboard
