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
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));

    auto sextet = [&](std::size_t i, std::uint32_t& v) {
        const std::uint8_t d = decode_table[static_cast<unsigned char>(text[i])];
        v = d;
        return d != invalid;
    };

    std::size_t i = 0;
    const std::size_t full = text.size() - rest;
    for (; i < full; i += 4) {
        std::uint32_t a, b, c, d;
        if (!sextet(i, a) || !sextet(i + 1, b) || !sextet(i + 2, c) || !sextet(i + 3, d)) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (rest == 2) {
        std::uint32_t a, b;
        if (!sextet(i, a) || !sextet(i + 1, b)) return std::nullopt;
        if ((b & 0x0f) != 0) return std::nullopt;  // 4 unused bits
        out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
    } else if (rest == 3) {
        std::uint32_t a, b, c;
        if (!sextet(i, a) || !sextet(i + 1, b) || !sextet(i + 2, c)) return std::nullopt;
        if ((c & 0x03) != 0) return std::nullopt;  // 2 unused bits
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

}  // namespace quillane::base64url
