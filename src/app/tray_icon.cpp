#include "app/tray_icon.hpp"

namespace quillane::app {
namespace {

constexpr int size = tray_icon_size;
// Shapes are measured in eighths of a pixel; each pixel's alpha is its
// coverage by a 4 × 4 grid of samples, which smooths the edges.
constexpr int unit = 8;

constexpr bool in_rounded_rect(int x, int y, int x0, int y0, int x1, int y1, int r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const int cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
    const int cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// One sample, in units: the board's 3-pixel outline, open where the clip
// sits; the clip across the top edge with a hole; three text lines.
constexpr bool covered(int x, int y) {
    constexpr int u = unit;
    const bool outline = in_rounded_rect(x, y, 8 * u, 6 * u, 36 * u, 41 * u, 4 * u) &&
                         !in_rounded_rect(x, y, 11 * u, 9 * u, 33 * u, 38 * u, 2 * u);
    const bool gap = in_rounded_rect(x, y, 13 * u, 4 * u, 31 * u, 13 * u, 2 * u);
    const bool clip = in_rounded_rect(x, y, 15 * u, 2 * u, 29 * u, 11 * u, 2 * u) &&
                      !in_rounded_rect(x, y, 19 * u, 4 * u, 25 * u, 7 * u, u);
    const bool lines = in_rounded_rect(x, y, 15 * u, 18 * u, 29 * u, 20 * u, u) ||
                       in_rounded_rect(x, y, 15 * u, 24 * u, 29 * u, 26 * u, u) ||
                       in_rounded_rect(x, y, 15 * u, 30 * u, 24 * u, 32 * u, u);
    return (outline && !gap) || clip || lines;
}

constexpr std::array<std::uint8_t, size * size * 4> draw() {
    std::array<std::uint8_t, size * size * 4> pixels{};
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int hits = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    if (covered(px * unit + 2 * i + 1, py * unit + 2 * j + 1)) ++hits;
            // Red, green and blue stay 0: black.
            pixels[std::size_t((py * size + px) * 4 + 3)] = std::uint8_t((hits * 255 + 8) / 16);
        }
    }
    return pixels;
}

}  // namespace

constexpr std::array<std::uint8_t, tray_icon_size* tray_icon_size* 4> TRAY_ICON = draw();

}  // namespace quillane::app
