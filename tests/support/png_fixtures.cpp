/*
 * Builds a 1-bit grey PNG in memory, with libpng handing its output to a callback that appends it
 * to a vector. one_bit_png creates the libpng structs and destroys them whatever happens, while
 * run_write does the writing under setjmp and reuses one row buffer for every row.
 */
#include "png_fixtures.hpp"

#include <png.h>

#include <csetjmp>

namespace quillane::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes out;
};

void append_to(png_structp png, png_bytep data, std::size_t length) {
    // The io pointer is the Writer passed to png_set_write_fn.
    auto& w = *static_cast<Writer*>(png_get_io_ptr(png));
    w.out.insert(w.out.end(), data, data + length);
}

// Holds nothing with a destructor: libpng's errors longjmp back here.
bool run_write(Writer& w, std::uint32_t width, std::uint32_t height, bool noise, Bytes& row) {
    // A nonzero return means a libpng error jumped back here.
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_write_fn(w.png, &w, append_to, nullptr);
    png_set_IHDR(w.png, w.info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(w.png, 9);
    png_write_info(w.png, w.info);
    // The fixed seed makes the noise the same on every call. Each row is refilled from the running
    // state, so rows differ, and the top byte of each step is used. Without noise the zero row is
    // written again unchanged.
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (noise)
            for (auto& b : row) {
                state = state * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(state >> 24);
            }
        png_write_row(w.png, row.data());
    }
    png_write_end(w.png, nullptr);
    return true;
}

}  // namespace

std::vector<std::uint8_t> one_bit_png(std::uint32_t width, std::uint32_t height, bool noise) {
    // Eight pixels per byte, rounded up: width 10 gives 2 bytes.
    Bytes row((std::size_t{width} + 7) / 8, 0);
    Writer w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w.png == nullptr) return {};
    w.info = png_create_info_struct(w.png);
    // With no info struct nothing is written; the destroy call still frees whatever was created.
    const bool written = w.info != nullptr && run_write(w, width, height, noise, row);
    png_destroy_write_struct(&w.png, &w.info);
    // On failure any partial output is dropped.
    return written ? std::move(w.out) : Bytes{};
}

}  // namespace quillane::testing
