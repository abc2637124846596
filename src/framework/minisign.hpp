#pragma once
// Checking minisign signatures (Ed25519, through OpenSSL).
//
// A public key is base64 of "Ed" + an 8-byte key id + the 32-byte key. The
// program's setting holds it as base64 of the whole .pub file (its
// "untrusted comment:" line and its key line); the bare key line and the
// file's text are accepted too.
//
// A signature file (.minisig) has four lines: an untrusted comment; base64 of
// the algorithm ("Ed": Ed25519 over the file, "ED": over the file's
// BLAKE2b-512 digest), the key id and the 64-byte signature; "trusted comment:
// " and its text; base64 of the global signature, Ed25519 over the 64
// signature bytes followed by the trusted comment's text. Both signatures
// must hold and the key ids must match; the untrusted comment is never read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::framework::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

Result<PublicKey> parse_public_key(std::string_view text);

// Checks the signature file over the exact bytes and gives the trusted
// comment's text.
Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::span<const std::uint8_t> data);

// The value of the trusted comment's field "<name>:<value>" (its fields are
// separated by blanks or tabs); nothing when no field or more than one field
// has that name, so a comment cannot say two things about one name.
std::optional<std::string_view> trusted_comment_field(std::string_view trusted_comment, std::string_view name);

// Standard base64 with padding, strict (no blanks, no stray characters).
Result<std::string> base64_decode(std::string_view text);

}  // namespace quillane::framework::minisign
