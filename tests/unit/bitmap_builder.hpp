#pragma once
// Hand-made Windows bitmaps for the codec and clipboard tests.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillane::clipboard::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(Bytes& out, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes le32(std::uint32_t v) {
    Bytes b;
    put_le(b, v, 4);
    return b;
}

inline Bytes le16(std::uint16_t v) {
    Bytes b;
    put_le(b, v, 2);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_rle8 = 1;
constexpr std::uint32_t bi_bitfields = 3;

struct DibHeader {
    std::uint32_t size = 124;
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint16_t bit_count = 24;
    std::uint32_t compression = bi_rgb;
    std::uint32_t colours_used = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha; written where the header has room
};

// The header's bytes: exactly `size` of them (the fields a shorter header
// lacks are left out, longer headers are padded with zeros).
inline Bytes header_bytes(const DibHeader& h) {
    Bytes b;
    put_le(b, h.size, 4);
    put_le(b, static_cast<std::uint32_t>(h.width), 4);
    put_le(b, static_cast<std::uint32_t>(h.height), 4);
    put_le(b, 1, 2);
    put_le(b, h.bit_count, 2);
    put_le(b, h.compression, 4);
    put_le(b, 0, 4);  // image size
    put_le(b, 0, 8);  // resolution
    put_le(b, h.colours_used, 4);
    put_le(b, 0, 4);  // important colours
    for (std::size_t i = 0; i < 4 && b.size() + 4 <= h.size; ++i) put_le(b, h.masks[i], 4);
    b.resize(h.size, 0);
    return b;
}

// A packed bitmap: header, then whatever follows (masks, colour table, rows).
inline Bytes dib(const DibHeader& h, std::initializer_list<Bytes> body) {
    Bytes out = header_bytes(h);
    for (const auto& p : body) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace quillane::clipboard::test
