#pragma once
// PNG decoding to 8-bit RGBA and encoding back, as the service does to every
// uploaded image (libpng classic API: every colour type and bit depth).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillane::testing {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgba;  // rows top to bottom, 4 bytes a pixel
};

// Fails for anything but a complete PNG, and for one whose RGBA pixels would
// take more than max_pixel_bytes.
Result<RgbaImage> decode_png(std::string_view bytes, std::size_t max_pixel_bytes);
Result<std::string> encode_png(const RgbaImage& image);

}  // namespace quillane::testing
