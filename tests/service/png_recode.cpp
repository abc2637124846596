/*
 * Converts PNG bytes held in memory into 8-bit RGBA pixels, with a cap on the pixel buffer size,
 * and converts RGBA pixels back into PNG bytes kept in a string. Both directions give libpng the
 * same error callbacks: on_error copies the message into an ErrorSink on the caller's stack and
 * jumps back to that caller's setjmp, where the libpng structs are destroyed and the message is
 * returned as a failure. Reader feeds libpng from a byte view, and write_bytes appends libpng's
 * output to a std::string.
 */
#include "png_recode.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>

namespace quillane::testing {
namespace {

// libpng reports errors through a callback that must not return; it jumps
// back to the setjmp of the calling function. Every C++ object of those
// functions is constructed before their setjmp, so the jump skips no
// destructor.
struct ErrorSink {
    char message[200] = "png error";
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    // Copying at most size - 1 bytes never touches the last byte, which the initializer set to
    // zero, so a long libpng message is cut short but stays terminated.
    std::strncpy(sink->message, message, sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

struct Reader {
    const unsigned char* data;
    std::size_t size;
    std::size_t offset;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    // Written as size - offset rather than offset + count so that a huge count cannot overflow;
    // offset never passes size because each read checks first, and png_error does not return.
    if (reader->size - reader->offset < count) png_error(png, "truncated PNG");
    std::memcpy(out, reader->data + reader->offset, count);
    reader->offset += count;
}

void write_bytes(png_structp png, png_bytep data, png_size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}

void flush_nothing(png_structp) {}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes, std::size_t max_pixel_bytes) {
    // png_sig_cmp checks the fixed 8-byte PNG signature, so shorter input or any other format
    // fails here before libpng is set up.
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
        return fail("not a PNG image");
    RgbaImage image;
    std::vector<png_bytep> rows;
    ErrorSink sink;
    Reader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (png == nullptr) return fail("out of memory");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("out of memory");
    }
    // setjmp returns nonzero only when on_error jumps back; from then on both png and info exist,
    // so both are freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail(sink.message);
    }
    png_set_read_fn(png, &reader, read_bytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // The product is widened before multiplying, so a 70000 by 70000 image gives 19.6e9 and is
    // refused instead of wrapping in 32 bits; a 1000 by 1000 image needs 4,000,000 bytes and
    // passes only if max_pixel_bytes allows that much.
    if (width == 0 || height == 0 || static_cast<unsigned long long>(width) * height * 4 > max_pixel_bytes) {
        png_error(png, "image too large");
    }
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    // These transforms bring every input to 8-bit RGBA: a palette image becomes RGB and gains
    // alpha from tRNS if it has one, and a 1-bit gray image becomes 8-bit gray, then RGB, then
    // receives an opaque 0xFF alpha byte after each pixel.
    if (bit_depth == 16) png_set_strip_16(png);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(color_type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // Lets png_read_image run every interlace pass itself, so interlaced files fill the same rows
    // as plain ones.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // rgba is sized at exactly 4 bytes per pixel, so any other row width after the transforms
    // would overrun or misalign the rows.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) png_error(png, "unexpected row layout");
    image.width = width;
    image.height = height;
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    rows.resize(height);
    // Each row pointer points into the single contiguous buffer, so png_read_image writes the
    // pixels straight into image.rgba.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

Result<std::string> encode_png(const RgbaImage& image) {
    // A mismatched buffer would make the row pointers below read past the end of rgba.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return fail("bad image dimensions");
    std::string out;
    std::vector<png_const_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    ErrorSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (png == nullptr) return fail("out of memory");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return fail("out of memory");
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail(sink.message);
    }
    // libpng's output goes only through write_bytes into out; flushing has nothing to do for a
    // string.
    png_set_write_fn(png, &out, write_bytes, flush_nothing);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast settings: level 1 with the SUB filter is many times quicker than
    // the defaults for a few per cent more bytes.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_write_info(png, info);
    // The libpng write API takes non-const row pointers, hence the cast on the const rows.
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), image.height);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace quillane::testing
