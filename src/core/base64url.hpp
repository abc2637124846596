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
constexpr std::size_t encoded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Bytes a text of n characters decodes to; nothing for a length that leaves
// one character over (n % 4 == 1), which no encoding has.
constexpr std::optional<std::size_t> decoded_length(std::size_t n) {
    if (n % 4 == 1) return std::nullopt;
    return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

std::string encode(std::span<const std::uint8_t> bytes);
// Appends the encoding of bytes to out.
void append(std::string& out, std::span<const std::uint8_t> bytes);
// Writes the encoded_length(bytes.size()) characters of the encoding to out.
// Pieces of a longer input give the whole input's encoding when every piece
// but the last is a multiple of 3 bytes long.
void encode_to(std::span<const std::uint8_t> bytes, char* out);

// Strict decoding: nothing for any character outside the alphabet ("=", "+",
// "/" and white space included), for a length that leaves one character over
// (length % 4 == 1), or for a last character whose unused low bits are not
// zero. So every byte string has exactly one accepted encoding.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The same rules, decoding into out, which has room for
// decoded_length(text.size()) bytes. False for a text decode refuses; out then
// holds an unspecified part of the bytes. Pieces of a longer text decode as
// the whole does when every piece but the last is a multiple of 4 long.
bool decode_to(std::string_view text, std::uint8_t* out);

}  // namespace quillane::base64url
