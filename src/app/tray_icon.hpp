#pragma once
// The tray icon's image: a clipboard drawn in black whose alpha alone carries
// the shape, so a tray that treats it as a template can colour it to match
// the panel. Drawn by the compiler; the pixels are constant data.

#include <array>
#include <cstdint>

namespace quillane::app {

inline constexpr int tray_icon_size = 44;  // width and height in pixels

// 8-bit RGBA, rows from the top, 4 bytes a pixel: every pixel is black.
extern const std::array<std::uint8_t, tray_icon_size * tray_icon_size * 4> TRAY_ICON;

}  // namespace quillane::app
