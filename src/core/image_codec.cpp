/*
 * Turns PNG bytes, packed DIBs and BMP files into ClipboardImage values of 8-bit RGBA pixels with
 * the top row first, and turns such images back into PNG bytes or a 32-bit DIB with a version 5
 * header. PNG work goes through libpng: each public function creates the libpng structs, hands a
 * context struct it owns to a setjmp-guarded run function that fills it, and then destroys the
 * structs. Bitmaps are decoded in two steps. read_dib_layout checks the header and derives the
 * geometry, masks, palette and stride, and checks that the pixel data fits in the buffer.
 * decode_dib_pixels then converts rows using only that layout. Failed decodes and encodes,
 * allocation failure included, come back as nullopt.
 */
#include "core/image_codec.hpp"

#include "platform/clipboard_backend.hpp"

#include <openssl/evp.h>
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <new>

namespace quillane::clipboard {
namespace {

// ---- PNG ------------------------------------------------------------------
//
// libpng reports errors by calling the error handler, which must not return;
// ours longjmps back to the setjmp in run_png_decode / run_png_encode. Those
// two functions therefore hold no object with a destructor, and everything
// they fill lives in a context owned by their caller.

// Deflate cannot expand data by more than about 1032 to 1, so a PNG whose
// rows need more than this many times its own size is damaged or hostile;
// refusing it early keeps a few crafted bytes from allocating the pixels.
constexpr std::uint64_t deflate_max_ratio = 1100;

// libpng calls this on every error and expects it not to return; png_longjmp makes the setjmp in
// the run function return nonzero, so the run function returns false. The message is dropped.
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// An empty handler, so libpng's warnings are neither printed nor fatal and decoding goes on.
void on_png_warning(png_structp, png_const_charp) {}

// Lives in the caller's frame so that it survives a longjmp. `at` is the read cursor into `data`,
// and `image` receives the decoded pixels.
struct PngDecode {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ClipboardImage image;
};

// The read callback libpng uses for all input. A request for more bytes than remain raises
// png_error, so a truncated file fails the decode instead of being read past the end of the span.
void read_png_data(png_structp png, png_bytep out, std::size_t length) {
    auto& d = *static_cast<PngDecode*>(png_get_io_ptr(png));
    if (length > d.data.size() - d.at) png_error(png, "truncated");
    std::memcpy(out, d.data.data() + d.at, length);
    d.at += length;
}

// Returns true only when d.image holds width × height RGBA pixels at 8 bits each, rows top first.
bool run_png_decode(PngDecode& d) {
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_set_read_fn(d.png, &d, read_png_data);
    // Our own size limit below replaces libpng's default of 10^6 a side.
    png_set_user_limits(d.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(d.png, d.info);

    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    png_get_IHDR(d.png, d.info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
    // The pixel limit is checked from the header alone, before anything is allocated.
    if (width == 0 || height == 0 || std::uint64_t{width} * height > max_image_pixels) return false;
    // Deflate bounds the rows it inflates; what the decode allocates is the
    // RGBA it makes of them, which low depths multiply (1 bit to 32).
    const std::uint64_t out_bytes = std::uint64_t{width} * height * 4;
    // Worked example: a 1-bit grey image of 8000 × 8000 has source rows of 1000 bytes, 8,000,000
    // bytes in all, so a file under about 7,273 bytes cannot hold it. Its RGBA output is
    // 256,000,000 bytes.
    const std::uint64_t source_row_bytes =
        (std::uint64_t{width} * png_get_channels(d.png, d.info) * static_cast<unsigned>(bit_depth) + 7) / 8;
    const std::uint64_t inflatable = d.data.size() * deflate_max_ratio;
    if (source_row_bytes * height > inflatable) return false;
    // An output within flat_image_bytes always passes. A larger one must also be within 1100 times
    // the file size, so the 7,273-byte file above is refused, because 256,000,000 exceeds its
    // 8,000,300.
    if (out_bytes > flat_image_bytes && out_bytes > inflatable) return false;

    // The transforms below bring every colour type and depth to 8-bit RGBA. An image with neither
    // an alpha channel nor tRNS gets an opaque filler byte after each pixel.
    if (bit_depth == 16) png_set_strip_16(d.png);
    png_set_expand(d.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(d.png);
    if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(d.png, d.info, PNG_INFO_tRNS))
        png_set_add_alpha(d.png, 0xFFFF, PNG_FILLER_AFTER);
    // This is 7 for an interlaced image and 1 otherwise. Every pass reads each row again, filling
    // in more of its pixels.
    const int passes = png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    // Confirms the transforms produced exactly 4 bytes per pixel, so each png_read_row below
    // writes within its stride of d.image.bytes.
    if (png_get_bit_depth(d.png, d.info) != 8 || png_get_channels(d.png, d.info) != 4 ||
        png_get_rowbytes(d.png, d.info) != std::size_t{width} * 4)
        return false;

    d.image.width = width;
    d.image.height = height;
    d.image.bytes.resize(static_cast<std::size_t>(out_bytes));
    const std::size_t stride = std::size_t{width} * 4;
    // Row by row rather than png_read_image: a 1-pixel-wide image may have
    // 10^8 rows, and their pointer table would outweigh the pixels.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(d.png, d.image.bytes.data() + y * stride, nullptr);
    return true;
}

// The caller owns this. `out` collects the compressed bytes through write_png_data, and `image`
// must already have passed has_valid_shape.
struct PngEncode {
    const ClipboardImage* image = nullptr;
    PngEncoding encoding;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes out;
};

// Appends each piece libpng produces. If the vector cannot grow, this turns the bad_alloc into a
// png_error, which unwinds through on_png_error.
void write_png_data(png_structp png, png_bytep data, std::size_t length) {
    auto& e = *static_cast<PngEncode*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        e.out.insert(e.out.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    // Outside the handler: longjmp must not leave a catch block.
    if (!grown) png_error(png, "out of memory");
}

// The output is only in memory, so there is nothing to flush.
void flush_png_data(png_structp) {}

// Writes a non-interlaced 8-bit RGBA PNG, one image row per png_write_row, top row first.
bool run_png_encode(PngEncode& e) {
    if (setjmp(png_jmpbuf(e.png))) return false;
    const ClipboardImage& image = *e.image;
    png_set_write_fn(e.png, &e, write_png_data, flush_png_data);
    png_set_IHDR(e.png, e.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A negative level leaves libpng's default compression.
    if (e.encoding.zlib_level >= 0) png_set_compression_level(e.png, e.encoding.zlib_level);
    switch (e.encoding.filters) {
    case PngFilters::none: png_set_filter(e.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE); break;
    case PngFilters::sub: png_set_filter(e.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB); break;
    // Adaptive sets no filter, so libpng chooses per row.
    case PngFilters::adaptive: break;
    }
    png_write_info(e.png, e.info);
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) png_write_row(e.png, image.bytes.data() + y * stride);
    png_write_end(e.png, nullptr);
    return true;
}

// True when both sides are nonzero and within PNG's 31-bit limit and the bytes hold exactly 4 per
// pixel. For example, 3 × 2 needs 24 bytes.
bool has_valid_shape(const ClipboardImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX)
        return false;
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    // Overflow-free: both sides are below 2^31, so pixels * 4 fits in 64 bits.
    return image.bytes.size() == pixels * 4;
}

// ---- Bitmaps --------------------------------------------------------------

constexpr std::uint32_t bi_rgb = 0;
// The compression value that means explicit colour masks follow the 40-byte header fields.
constexpr std::uint32_t bi_bitfields = 3;
// The size of a BITMAPV5HEADER, which is what encode_dib_v5 writes.
constexpr std::size_t v5_header_size = 124;

// A little-endian read. Span indexing is unchecked here, so callers must know that at + 3 is
// inside d.
std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

// Writes v little-endian into 4 bytes.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One colour mask of a bit-field bitmap, turned into a shift and a scale to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    bool present() const { return mask != 0; }

    // Scales the masked field to 0..255. Example, mask 0x7C00: shift 10, 5 bits, top 31; v = 16
    // gives (4080 + 15) / 31 = 132, and v = 31 gives 255. Fields wider than 8 bits keep their top
    // 8 bits. Callers use it only on present channels.
    std::uint8_t value(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        const std::uint32_t top = (1u << bits) - 1;
        return static_cast<std::uint8_t>((v * 255 + top / 2) / top);
    }
};

// Nothing for a mask whose bits are not contiguous.
std::optional<Channel> make_channel(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    // Contiguity check, example: 0x00FF0000 has shift 16, 8 bits and 8 leading zeros, and 32 − 16
    // − 8 = 8 matches. 0x0F0F gives 32 − 0 − 20 = 12 against 8 bits, so it is refused. A zero mask
    // returns an absent channel.
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    if (c.bits != 32 - c.shift - std::countl_zero(mask)) return std::nullopt;
    return c;
}

// The header's facts, derived once. The palette fields are used only at 8 bits or fewer, and
// `stride` is the row size padded to 4 bytes.
struct DibLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    unsigned bit_count = 0;
    bool bitfields = false;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
    std::size_t palette_at = 0;
    std::size_t palette_size = 0;
    std::size_t pixels_at = 0;
    std::size_t stride = 0;
};

std::optional<DibLayout> read_dib_layout(std::span<const std::uint8_t> dib) {
    const auto pixels_at = platform::packed_dib_pixel_offset(dib);
    if (!pixels_at) return std::nullopt;  // also ensures a known header that fits
    const std::uint32_t header_size = u32_at(dib, 0);
    const auto width = static_cast<std::int32_t>(u32_at(dib, 4));
    const auto height = static_cast<std::int32_t>(u32_at(dib, 8));
    std::uint32_t compression = u32_at(dib, 16);

    DibLayout l;
    l.bit_count = u16_at(dib, 14);
    l.pixels_at = *pixels_at;
    // Width must be positive. A negative height means rows are stored top-down, and INT32_MIN is
    // refused because negating it overflows.
    if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
    l.width = static_cast<std::uint32_t>(width);
    l.top_down = height < 0;
    l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    if (std::uint64_t{l.width} * l.height > max_image_pixels) return std::nullopt;

    // Headers of 52 bytes or more carry the red, green and blue masks at offset 40, and those of
    // 56 or more carry alpha at 52. A 40-byte BI_BITFIELDS header has its three masks at the same
    // offset, right after it.
    if (header_size >= 52) {
        for (int i = 0; i < 3; ++i) l.masks[i] = u32_at(dib, 40 + 4 * static_cast<std::size_t>(i));
    }
    if (header_size >= 56) l.masks[3] = u32_at(dib, 52);
    if (header_size == 40 && compression == bi_bitfields) {
        for (int i = 0; i < 3; ++i) l.masks[i] = u32_at(dib, 40 + 4 * static_cast<std::size_t>(i));
    }
    // Windows' own 32-bit bitmaps with alpha say "uncompressed RGB" and give
    // the alpha mask only; read as plain RGB they would lose the alpha.
    if (l.bit_count == 32 && compression == bi_rgb && header_size >= 56 && l.masks[3] == 0xFF000000) {
        compression = bi_bitfields;
        // An alpha mask with no colour masks is read as the standard byte order B, G, R, A.
        if (l.masks[0] == 0 && l.masks[1] == 0 && l.masks[2] == 0) {
            l.masks[0] = 0x00FF0000;
            l.masks[1] = 0x0000FF00;
            l.masks[2] = 0x000000FF;
        }
    }

    switch (compression) {
    case bi_rgb:
        switch (l.bit_count) {
        case 1:
        case 4:
        case 8: {
            const std::uint32_t used = u32_at(dib, 32);
            // The palette count comes from the used-colours field, where zero means the full
            // 2^bits; 8 bits gives 256 entries of 4 bytes each, starting right after the header.
            l.palette_size = used != 0 ? used : std::size_t{1} << l.bit_count;
            l.palette_at = header_size;
            break;
        }
        case 16:
            // Uncompressed 16-bit is 5-5-5 with no alpha, so it is decoded through the same mask
            // path as bit fields.
            l.bitfields = true;
            l.masks[0] = 0x7C00;
            l.masks[1] = 0x03E0;
            l.masks[2] = 0x001F;
            l.masks[3] = 0;
            break;
        case 24:
        case 32: break;
        default: return std::nullopt;
        }
        break;
    case bi_bitfields:
        if (l.bit_count != 16 && l.bit_count != 32) return std::nullopt;
        l.bitfields = true;
        break;
    default: return std::nullopt;  // RLE, JPEG and PNG payloads are not read
    }

    // Example: width 3 at 24 bits gives 72 row bits and a stride of 12 bytes, 9 of pixels and 3 of
    // padding. Height 2 then needs 12 + 9 = 21 bytes after pixels_at.
    const std::uint64_t row_bits = std::uint64_t{l.width} * l.bit_count;
    const std::uint64_t stride = (row_bits + 31) / 32 * 4;
    // The last row's padding is often left out.
    const std::uint64_t needed = stride * (l.height - 1) + (row_bits + 7) / 8;
    if (needed > dib.size() - l.pixels_at) return std::nullopt;
    l.stride = static_cast<std::size_t>(stride);
    return l;
}

// Writes top-down RGBA, starting from the last stored row when the source is bottom-up. It fails
// on a mask that is not contiguous or a palette index past the palette.
std::optional<ClipboardImage> decode_dib_pixels(std::span<const std::uint8_t> dib, const DibLayout& l) {
    ClipboardImage image;
    image.width = l.width;
    image.height = l.height;
    image.bytes.resize(std::size_t{l.width} * l.height * 4);
    std::uint8_t* out = image.bytes.data();

    Channel channels[4];
    if (l.bitfields) {
        for (int i = 0; i < 4; ++i) {
            const auto c = make_channel(l.masks[i]);
            if (!c) return std::nullopt;
            channels[i] = *c;
        }
    }
    // With these masks the bytes are already B, G, R, A, so pixels are copied and reordered
    // without shifting or scaling.
    const bool standard_32 = l.bit_count == 32 && l.bitfields && l.masks[0] == 0x00FF0000 && l.masks[1] == 0x0000FF00 &&
                             l.masks[2] == 0x000000FF && (l.masks[3] == 0xFF000000 || l.masks[3] == 0);
    // Alpha comes only from a mask. Plain 32-bit RGB ignores its fourth byte and is fully opaque.
    const bool has_alpha = l.bitfields && channels[3].present();

    for (std::uint32_t y = 0; y < l.height; ++y) {
        const std::size_t source_row = l.top_down ? y : l.height - 1 - y;
        const std::uint8_t* row = dib.data() + l.pixels_at + source_row * l.stride;
        for (std::uint32_t x = 0; x < l.width; ++x, out += 4) {
            if (l.bit_count <= 8) {
                // Example, 4 bits and x = 3: 2 pixels per byte, byte row[1], shift 8 − 4 × 2 = 0,
                // the low nibble. The leftmost pixel sits in the high bits.
                const unsigned per_byte = 8 / l.bit_count;
                const unsigned byte = row[x / per_byte];
                const unsigned shift = 8 - l.bit_count * (x % per_byte + 1);
                const unsigned index = (byte >> shift) & ((1u << l.bit_count) - 1);
                if (index >= l.palette_size) return std::nullopt;
                // Palette entries are stored as blue, green, red and a reserved byte.
                const std::uint8_t* entry = dib.data() + l.palette_at + index * 4;
                out[0] = entry[2];
                out[1] = entry[1];
                out[2] = entry[0];
                out[3] = 255;
            } else if (standard_32 || (l.bit_count == 32 && !l.bitfields)) {
                const std::uint8_t* p = row + std::size_t{x} * 4;
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = has_alpha ? p[3] : 255;
            } else if (l.bit_count == 24) {
                const std::uint8_t* p = row + std::size_t{x} * 3;
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = 255;
            } else {
                // For the remaining 16- or 32-bit mask layouts, the pixel is assembled
                // little-endian. An absent colour channel gives 0.
                const std::uint8_t* p = row + std::size_t{x} * (l.bit_count / 8);
                std::uint32_t pixel = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
                if (l.bit_count == 32) pixel |= std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                for (int i = 0; i < 3; ++i) out[i] = channels[i].present() ? channels[i].value(pixel) : 0;
                out[3] = has_alpha ? channels[3].value(pixel) : 255;
            }
        }
    }
    return image;
}

}  // namespace

// The signature is checked before any libpng struct exists. A bad_alloc from the pixel buffer is
// caught here, so it becomes nullopt.
std::optional<ClipboardImage> decode_png(std::span<const std::uint8_t> png) {
    if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
    PngDecode d;
    d.data = png;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (d.png == nullptr) return std::nullopt;
    d.info = png_create_info_struct(d.png);
    bool decoded = false;
    if (d.info != nullptr) {
        try {
            decoded = run_png_decode(d);
        } catch (const std::bad_alloc&) {
            decoded = false;
        }
    }
    // Runs on success and failure alike; a null info pointer is passed when the info struct could
    // not be created.
    png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr);
    if (!decoded) return std::nullopt;
    return std::move(d.image);
}

std::optional<ClipboardImage> decode_dib(std::span<const std::uint8_t> dib) {
    const auto layout = read_dib_layout(dib);
    if (!layout) return std::nullopt;
    try {
        return decode_dib_pixels(dib, *layout);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Chooses the decoder by magic bytes: the PNG signature, or "BM" for a BMP file, whose file header
// dib_from_bmp_file strips to leave a packed DIB. Anything else is nullopt.
std::optional<ClipboardImage> decode_image_file(std::span<const std::uint8_t> file) {
    if (file.size() >= 8 && png_sig_cmp(file.data(), 0, 8) == 0) return decode_png(file);
    if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') {
        const auto dib = platform::dib_from_bmp_file(file);
        if (!dib) return std::nullopt;
        return decode_dib(*dib);
    }
    return std::nullopt;
}

std::optional<Bytes> encode_png(const ClipboardImage& image, PngEncoding encoding) {
    if (!has_valid_shape(image)) return std::nullopt;
    PngEncode e;
    e.image = &image;
    e.encoding = encoding;
    e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (e.png == nullptr) return std::nullopt;
    e.info = png_create_info_struct(e.png);
    bool encoded = false;
    if (e.info != nullptr) {
        try {
            // Only an initial capacity of one eighth of the raw size plus 1024 bytes;
            // write_png_data grows it as needed.
            e.out.reserve(image.bytes.size() / 8 + 1024);
            encoded = run_png_encode(e);
        } catch (const std::bad_alloc&) {
            encoded = false;
        }
    }
    png_destroy_write_struct(&e.png, e.info != nullptr ? &e.info : nullptr);
    if (!encoded) return std::nullopt;
    return std::move(e.out);
}

std::optional<Bytes> encode_dib_v5(const ClipboardImage& image) {
    // Besides the shape check, images over max_image_bytes are refused before the buffer is
    // allocated.
    if (!has_valid_shape(image) || image.bytes.size() > max_image_bytes) return std::nullopt;
    const std::size_t stride = std::size_t{image.width} * 4;
    try {
        Bytes dib(v5_header_size + image.bytes.size());
        std::uint8_t* h = dib.data();
        put_u32(h + 0, v5_header_size);
        put_u32(h + 4, image.width);
        put_u32(h + 8, image.height);  // positive: rows bottom to top
        h[12] = 1;                     // planes
        h[14] = 32;                    // bits per pixel
        // Bit fields with the masks below declare each pixel as the bytes B, G, R, A.
        put_u32(h + 16, bi_bitfields);
        put_u32(h + 20, static_cast<std::uint32_t>(image.bytes.size()));
        put_u32(h + 40, 0x00FF0000);
        put_u32(h + 44, 0x0000FF00);
        put_u32(h + 48, 0x000000FF);
        put_u32(h + 52, 0xFF000000);
        put_u32(h + 56, 0x73524742);  // LCS_sRGB, "sRGB"
        put_u32(h + 108, 4);          // LCS_GM_IMAGES
        std::uint8_t* out = dib.data() + v5_header_size;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            // Because the header's height is positive, output row y is image row height − 1 − y.
            // With height 3, the first output row is image row 2.
            const std::uint8_t* in = image.bytes.data() + (image.height - 1 - y) * stride;
            for (std::uint32_t x = 0; x < image.width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
        }
        return dib;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// SHA-256 over the RGBA bytes only. Width and height are not hashed, so a 2 × 1 and a 1 × 2 image
// with the same bytes get the same digest.
std::array<std::uint8_t, 32> pixel_digest(const ClipboardImage& image) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // SHA-256 of a buffer in memory fails only when OpenSSL cannot allocate.
    if (EVP_Digest(image.bytes.data(), image.bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return digest;
}

}  // namespace quillane::clipboard
