#pragma once
// Generated PNG files for the decoder's limits: 1-bit grey images written one
// row at a time from a single row buffer, so that a file of hundreds of
// millions of pixels costs only its own bytes to make.

#include <cstdint>
#include <vector>

namespace quillane::testing {

// Rows of zeros (a few KB whatever the size) or of noise (as large as the
// rows); zlib level 9. Empty when libpng fails.
std::vector<std::uint8_t> one_bit_png(std::uint32_t width, std::uint32_t height, bool noise);

}  // namespace quillane::testing
