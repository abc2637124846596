#pragma once
// The icon of every window of the program (the tray icon is another image):
// a blue tile with rounded corners, a white clipboard outline and a small
// violet badge in the lower right corner. Drawn by the compiler, so the
// pixels are constant data of the program.

#include <cstdint>
#include <span>
#include <vector>

namespace quillane::context {

struct DefaultIcon {
    int width;                           // 32
    int height;                          // 32
    std::span<const std::uint8_t> rgba;  // width × height × 4 bytes, 8-bit straight RGBA, rows from the top
};

const DefaultIcon& default_window_icon();

// The same picture at width × width pixels (the installed icons); at 32 it
// is default_window_icon's.
std::vector<std::uint8_t> draw_window_icon(int width);

}  // namespace quillane::context
