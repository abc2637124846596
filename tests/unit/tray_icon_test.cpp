#include "app/tray_icon.hpp"

#include <gtest/gtest.h>

namespace quillane::app {
namespace {

TEST(TrayIcon, BlackPixelsWithTheShapeInTheAlpha) {
    static_assert(TRAY_ICON.size() == 7744);
    int opaque = 0, clear = 0, partial = 0;
    for (std::size_t i = 0; i < TRAY_ICON.size(); i += 4) {
        ASSERT_EQ(TRAY_ICON[i] | TRAY_ICON[i + 1] | TRAY_ICON[i + 2], 0) << "pixel " << i / 4 << " is not black";
        const int a = TRAY_ICON[i + 3];
        (a == 255 ? opaque : a == 0 ? clear : partial)++;
    }
    // A glyph, not a blank or a filled square: both kinds of pixel in
    // quantity, with smoothed edges between them.
    EXPECT_GT(opaque, 300);
    EXPECT_GT(clear, 800);
    EXPECT_GT(partial, 0);
    auto alpha = [](int x, int y) { return TRAY_ICON[std::size_t((y * tray_icon_size + x) * 4 + 3)]; };
    EXPECT_EQ(alpha(0, 0), 0) << "transparent corners";
    EXPECT_EQ(alpha(43, 43), 0);
    EXPECT_EQ(alpha(22, 36), 0) << "the board is hollow";
    EXPECT_EQ(alpha(9, 24), 255) << "its left edge is drawn";
}

}  // namespace
}  // namespace quillane::app
