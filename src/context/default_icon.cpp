#include "context/default_icon.hpp"

#include <array>

namespace quillane::context {
namespace {

constexpr int size = 32;
// Shapes are measured in eighths of a pixel; every pixel is the mean of a
// 4 × 4 grid of samples, which smooths the curved edges.
constexpr int unit = 8;

struct Rgb {
    int r, g, b;
};
constexpr Rgb blue{37, 99, 235};
constexpr Rgb white{255, 255, 255};
constexpr Rgb violet{139, 92, 246};

// In units; corners of radius r.
constexpr bool in_rounded_rect(int x, int y, int x0, int y0, int x1, int y1, int r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    int cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
    int cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

constexpr bool in_circle(int x, int y, int cx, int cy, int r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The colour of one sample, or nothing (transparent) outside the tile.
constexpr bool sample(int x, int y, Rgb& colour) {
    if (!in_rounded_rect(x, y, 0, 0, 32 * unit, 32 * unit, 6 * unit)) return false;
    colour = blue;
    // The board: a 2-pixel white outline; the clip across its top edge.
    bool board = in_rounded_rect(x, y, 8 * unit, 7 * unit, 24 * unit, 27 * unit, 20) &&
                 !in_rounded_rect(x, y, 10 * unit, 9 * unit, 22 * unit, 25 * unit, 4);
    bool clip = in_rounded_rect(x, y, 12 * unit, 36, 20 * unit, 76, 12);
    if (board || clip) colour = white;
    // The badge, set off from the outline by a ring of the tile's blue.
    if (in_circle(x, y, 25 * unit, 25 * unit, 6 * unit)) colour = blue;
    if (in_circle(x, y, 25 * unit, 25 * unit, 5 * unit)) colour = violet;
    return true;
}

// The design is 32 pixels wide; at another size each sample is placed at the
// same fraction of it.
constexpr void draw_into(int width, std::uint8_t* pixels) {
    for (int py = 0; py < width; ++py) {
        for (int px = 0; px < width; ++px) {
            int covered = 0, r = 0, g = 0, b = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    Rgb colour{};
                    const int sx = (px * unit + 2 * i + 1) * size / width;
                    const int sy = (py * unit + 2 * j + 1) * size / width;
                    if (!sample(sx, sy, colour)) continue;
                    ++covered;
                    r += colour.r;
                    g += colour.g;
                    b += colour.b;
                }
            }
            auto* out = &pixels[size_t((py * width + px) * 4)];
            if (covered == 0) continue;
            out[0] = std::uint8_t((r + covered / 2) / covered);
            out[1] = std::uint8_t((g + covered / 2) / covered);
            out[2] = std::uint8_t((b + covered / 2) / covered);
            out[3] = std::uint8_t((covered * 255 + 8) / 16);
        }
    }
}

constexpr std::array<std::uint8_t, size * size * 4> draw() {
    std::array<std::uint8_t, size * size * 4> pixels{};
    draw_into(size, pixels.data());
    return pixels;
}

constexpr auto pixels = draw();
constexpr DefaultIcon icon{size, size, pixels};

}  // namespace

const DefaultIcon& default_window_icon() { return icon; }

std::vector<std::uint8_t> draw_window_icon(int width) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(width) * 4);
    draw_into(width, pixels.data());
    return pixels;
}

}  // namespace quillane::context
