#pragma once
// Base64 with the URL-safe alphabet of RFC 4648 (A-Z a-z 0-9 - _) and no
// padding: the form of the encrypted clipboard texts. OpenSSL has no strict
// decoder for it, hence this one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::base64url {

// Characters written for n bytes: 4 per full 3 bytes, plus 2 or 3 for a
// remainder of 1 or 2 bytes.
constexpr std::size_t encoded_length(std::size_t n) {
    return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode(std::span<const std::uint8_t> bytes);
// Appends the encoding of bytes to out.
void append(std::string& out, std::span<const std::uint8_t> bytes);

// Strict decoding: nothing for any character outside the alphabet ("=", "+",
// "/" and white space included), for a length that leaves one character over
// (length % 4 == 1), or for a last character whose unused low bits are not
// zero. So every byte string has exactly one accepted encoding.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace quillane::base64url
