#include "core/base64url.hpp"

#include <array>

namespace quillane::base64url {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = invalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto decode_table = make_decode_table();

}  // namespace

void append(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + encoded_length(bytes.size()));
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *p++ = alphabet[v >> 18 & 63];
        *p++ = alphabet[v >> 12 & 63];
        *p++ = alphabet[v >> 6 & 63];
        *p++ = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        *p++ = alphabet[v >> 18 & 63];
        *p++ = alphabet[v >> 12 & 63];
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        *p++ = alphabet[v >> 18 & 63];
        *p++ = alphabet[v >> 12 & 63];
        *p++ = alphabet[v >> 6 & 63];
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* p = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());

    // Invalid characters map to 0xff, so any of them sets a bit above the six
    // that a sextet uses; one test per group is enough.
    const std::size_t full = text.size() - rest;
    for (std::size_t i = 0; i < full; i += 4) {
        const std::uint32_t a = decode_table[in[i]], b = decode_table[in[i + 1]], c = decode_table[in[i + 2]],
                            d = decode_table[in[i + 3]];
        if ((a | b | c | d) & 0xc0) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        *p++ = static_cast<std::uint8_t>(v >> 16);
        *p++ = static_cast<std::uint8_t>(v >> 8);
        *p++ = static_cast<std::uint8_t>(v);
    }
    if (rest == 2) {
        const std::uint32_t a = decode_table[in[full]], b = decode_table[in[full + 1]];
        if ((a | b) & 0xc0) return std::nullopt;
        if ((b & 0x0f) != 0) return std::nullopt;  // the 4 unused bits must be zero
        *p++ = static_cast<std::uint8_t>(a << 2 | b >> 4);
    } else if (rest == 3) {
        const std::uint32_t a = decode_table[in[full]], b = decode_table[in[full + 1]], c = decode_table[in[full + 2]];
        if ((a | b | c) & 0xc0) return std::nullopt;
        if ((c & 0x03) != 0) return std::nullopt;  // the 2 unused bits must be zero
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        *p++ = static_cast<std::uint8_t>(v >> 16);
        *p++ = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

}  // namespace quillane::base64url
