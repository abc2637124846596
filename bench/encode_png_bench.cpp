// PNG encoding of a 3840 x 2160 screenshot-like image: libpng's defaults
// against faster settings, plus the other per-image costs of the clipboard
// path (PNG decode, bitmap encode and decode, SHA-256 of the pixels).
// Run the optimised build: build/release/bench/encode_png_bench [repetitions]

#include "core/image_codec.hpp"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using quillane::clipboard::Bytes;
using quillane::clipboard::ClipboardImage;
using quillane::clipboard::PngEncoding;
using quillane::clipboard::PngFilters;

// Flat window backgrounds and title bars, lines of anti-aliased text, a few
// icons and one photograph-like area with noise: the mix a desktop screenshot has.
ClipboardImage screenshot_like(std::uint32_t width, std::uint32_t height) {
    ClipboardImage img{width, height, Bytes(std::size_t{width} * height * 4, 0)};
    // A fixed seed makes every run draw the same image, so output sizes and times compare across
    // runs.
    std::mt19937 random(42);
    // px does no bounds check. fill clips its rectangles, but the photo loop below writes up to x
    // 3399 and y 1419, so it needs an image at least that large.
    auto px = [&](std::uint32_t x, std::uint32_t y) { return &img.bytes[(std::size_t{y} * width + x) * 4]; };
    auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
        // std::min clips each rectangle at the image edge. For example, the task bar at y 2112
        // with height 48 ends at 2160.
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y)
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                std::uint8_t* p = px(x, y);
                // rgb is 0xRRGGBB, so 0x2B2D31 gives bytes 0x2B, 0x2D and 0x31, with alpha fully
                // opaque.
                p[0] = static_cast<std::uint8_t>(rgb >> 16);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb);
                p[3] = 255;
            }
    };

    fill(0, 0, width, height, 0x2B2D31);        // desktop
    fill(0, height - 48, width, 48, 0x1E1F22);  // task bar
    // Each row is x, y, width and height. The second window is drawn after the first, so it covers
    // part of it.
    const std::uint32_t windows[][4] = {{60, 40, 2200, 1500}, {1500, 300, 2200, 1700}};
    for (const auto& w : windows) {
        fill(w[0], w[1], w[2], w[3], 0xF3F3F3);           // window body
        fill(w[0], w[1], w[2], 36, 0xDDE3EA);             // title bar
        // The side bar is 260 wide below the title bar, and text starts 290 in, so it clears the
        // side bar.
        fill(w[0], w[1] + 36, 260, w[3] - 36, 0xE8EBEF);  // side bar
    }

    // A small random font: 40 glyphs of 8 x 14 with soft edges.
    std::vector<std::array<std::uint8_t, 8 * 14>> glyphs(40);
    for (auto& g : glyphs)
        for (std::size_t i = 0; i < g.size(); ++i) {
            // Coverage draws r in 0..9. Values 0–5 (60%) leave the pixel untouched, 6–7 give full
            // cover, and 8–9 give a soft edge of 80–199.
            const unsigned r = random() % 10;
            g[i] = r < 6 ? 0 : r < 8 ? 255 : static_cast<std::uint8_t>(80 + random() % 120);
        }
    for (const auto& w : windows) {
        // Lines are 22 apart, starting 60 below the window top. A line is drawn only while its 14
        // glyph rows stay above the window bottom.
        for (std::uint32_t line_y = w[1] + 60; line_y + 14 < w[1] + w[3]; line_y += 22) {
            std::uint32_t x = w[0] + 290;
            // Both windows are 2200 wide, so a line runs 0 to 1879 pixels past its start.
            const std::uint32_t line_end = w[0] + 290 + static_cast<std::uint32_t>(random() % (w[2] - 320));
            // Each glyph takes 9 pixels (8 plus a 1-pixel gap), and drawing stops once the next
            // one would pass line_end.
            while (x + 9 < line_end) {
                const auto& g = glyphs[random() % glyphs.size()];
                for (std::uint32_t gy = 0; gy < 14; ++gy)
                    for (std::uint32_t gx = 0; gx < 8; ++gx) {
                        const std::uint8_t cover = g[gy * 8 + gx];
                        if (cover == 0 || x + gx >= width || line_y + gy >= height) continue;
                        std::uint8_t* p = px(x + gx, line_y + gy);
                        for (int c = 0; c < 3; ++c)
                            p[c] = static_cast<std::uint8_t>(p[c] - (p[c] - 0x20) * cover / 255);
                    }
                x += 9;
                // One glyph in six, on average, adds a second 9-pixel advance.
                if (random() % 6 == 0) x += 9;  // word gap
            }
        }
    }
    // The icons form a 6 × 10 grid, 32 apart across and 40 down from (80, 120), so they sit inside
    // the first window's side bar.
    for (int i = 0; i < 60; ++i)  // icons
        fill(static_cast<std::uint32_t>(80 + (i % 6) * 32), static_cast<std::uint32_t>(120 + (i / 6) * 40), 24, 24,
             random() & 0xFFFFFF);

    // A photograph: smooth colour gradients with sensor-like noise.
    const std::uint32_t photo_x = 1800, photo_y = 420, photo_w = 1600, photo_h = 1000;
    for (std::uint32_t y = 0; y < photo_h; ++y)
        for (std::uint32_t x = 0; x < photo_w; ++x) {
            std::uint8_t* p = px(photo_x + x, photo_y + y);
            // noise is −6 to +6. It is added to every channel, and the clamp keeps each result in
            // 0..255.
            const int noise = static_cast<int>(random() % 13) - 6;
            // The photo is drawn last, over the second window and its text. Red rises from 60 to
            // 209 across, green from 90 to 209 down, and blue falls from 200 to about 101 along
            // the diagonal.
            p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(60 + x * 150 / photo_w) + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(90 + y * 120 / photo_h) + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(
                std::clamp(static_cast<int>(200 - (x + y) * 100 / (photo_w + photo_h)) + noise, 0, 255));
            p[3] = 255;
        }
    return img;
}

// Milliseconds of the fastest and the median of `repetitions` runs.
struct Timing {
    double best_ms;
    double median_ms;
};

// The caller must give at least one repetition, or front() reads an empty vector. With an even
// count, the median is the upper middle sample; with 5 samples it is index 2.
Timing measure(int repetitions, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

std::size_t simplified_api_encode(const ClipboardImage& img) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = img.width;
    image.height = img.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The size query runs first and the write into that many bytes follows. Either failure returns
    // 0, which the table prints as 0.00 MB. A row stride of 0 means tightly packed RGBA rows.
    if (!png_image_write_get_memory_size(image, size, 0, img.bytes.data(), 0, nullptr)) return 0;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.bytes.data(), 0, nullptr)) return 0;
    return size;
}

const char* filter_name(PngFilters f) {
    switch (f) {
    case PngFilters::none: return "none";
    case PngFilters::sub: return "sub";
    case PngFilters::adaptive: return "adaptive";
    }
    // This return is reached only for a value outside the three enumerators.
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument becomes 1, which keeps measure's precondition.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const ClipboardImage img = screenshot_like(3840, 2160);
    std::printf("image 3840 x 2160 RGBA, %.1f MB raw; %d repetitions, times best / median\n\n", img.bytes.size() / 1e6,
                repetitions);

    struct Variant {
        std::string name;
        PngEncoding encoding;
    };
    // Unnamed rows print only their level and filters.
    const Variant variants[] = {
        {"libpng classic defaults", quillane::clipboard::libpng_default_encoding},
        {"clipboard setting", quillane::clipboard::clipboard_png_encoding},
        {"", {1, PngFilters::none}},
        {"", {1, PngFilters::adaptive}},
        {"", {2, PngFilters::sub}},
        {"", {3, PngFilters::sub}},
        {"", {6, PngFilters::sub}},
    };
    std::printf("%-44s %10s %10s %10s\n", "PNG encode", "best ms", "median ms", "MB");
    Bytes chosen;
    for (const auto& v : variants) {
        Bytes out;
        // Each repetition replaces out, so the MB column is the last run's file size.
        const Timing t = measure(repetitions, [&] { out = *quillane::clipboard::encode_png(img, v.encoding); });
        const std::string label = (v.name.empty() ? std::string() : v.name + ": ") + "level " +
                                  std::to_string(v.encoding.zlib_level) + ", " + filter_name(v.encoding.filters);
        std::printf("%-44s %10.0f %10.0f %10.2f\n", label.c_str(), t.best_ms, t.median_ms, out.size() / 1e6);
        // chosen keeps the first variant whose level and filters equal the clipboard setting. That
        // file is the input the decode measurement below uses.
        if (v.encoding.zlib_level == quillane::clipboard::clipboard_png_encoding.zlib_level &&
            v.encoding.filters == quillane::clipboard::clipboard_png_encoding.filters && chosen.empty())
            chosen = out;
    }
    std::size_t simplified_size = 0;
    const Timing simplified = measure(repetitions, [&] { simplified_size = simplified_api_encode(img); });
    std::printf("%-44s %10.0f %10.0f %10.2f\n", "libpng simplified API defaults", simplified.best_ms,
                simplified.median_ms, simplified_size / 1e6);

    std::printf("\n%-44s %10s %10s\n", "other per-image work", "best ms", "median ms");
    const auto report = [&](const char* what, const std::function<void()>& work) {
        const Timing t = measure(repetitions, work);
        std::printf("%-44s %10.0f %10.0f\n", what, t.best_ms, t.median_ms);
    };
    // A failed decode aborts the run, so a broken file cannot show up as a fast time.
    report("PNG decode (clipboard setting file)", [&] {
        if (!quillane::clipboard::decode_png(chosen)) std::abort();
    });
    // The encode report fills dib before the decode report reads it, so these two must stay in
    // this order.
    Bytes dib;
    report("bitmap V5 encode", [&] { dib = *quillane::clipboard::encode_dib_v5(img); });
    report("bitmap V5 decode", [&] {
        if (!quillane::clipboard::decode_dib(dib)) std::abort();
    });
    // The digest is discarded; only its time is reported.
    report("SHA-256 of the pixels", [&] { (void)quillane::clipboard::pixel_digest(img); });
    return 0;
}
