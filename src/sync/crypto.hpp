#pragma once
// End-to-end encryption of clipboard texts.
//
// Form of an encrypted text: "bkv1." + base64url(12-byte nonce) + "." +
// base64url(AES-256-GCM ciphertext followed by its 16-byte tag), base64 with
// the URL-safe alphabet and no padding; no associated data. The key comes from
// the passphrase by PBKDF2-HMAC-SHA256 over SYNC_SALT with KDF_ITERATIONS.
//
// Every function here is pure apart from the nonce's randomness: no shared
// state, no logging, callable from any thread at the same time. Callers copy
// the key out of the shared state under its lock and call these without it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sync/sync_key.hpp"

namespace quillane::sync {

inline constexpr std::uint32_t KDF_ITERATIONS = 200000;

// Fixed for ever: every version that must read the others' texts uses these
// 17 bytes (recorded in docs/architecture.md).
inline constexpr std::string_view SYNC_SALT = "quillane-sync-v1.";
static_assert(SYNC_SALT.size() == 17);

inline constexpr std::string_view ENCRYPTED_PREFIX = "bkv1.";

// The receivers' test: only a text that starts with exactly "bkv1."
// (case-sensitive) is handed to decrypt_text; any other text is plain.
bool is_encrypted_text(std::string_view text) noexcept;

// PBKDF2-HMAC-SHA256 of the passphrase's bytes exactly as given (callers trim
// user input first). Costs about 50 ms; never fails.
SyncKey derive_key(std::string_view passphrase);

// The encrypted form of plaintext under a fresh random nonce from the OS
// random source. Fails (with a text no caller needs to look at) when the
// random source fails or the plaintext is longer than 64 GiB.
Result<std::string> encrypt_text(const SyncKey& key, std::string_view plaintext);

// The plaintext of a whole encrypted text ("bkv1." included), or nothing for a
// wrong key, a damaged, truncated or malformed text, or a plaintext that is
// not valid UTF-8; these cases are not told apart. The tag is checked before
// any plaintext is returned.
std::optional<std::string> decrypt_text(const SyncKey& key, std::string_view text);

// Building blocks of the above, open for known-answer tests and benchmarks.

inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
using Nonce = std::span<const std::uint8_t, NONCE_BYTES>;

// PBKDF2 (RFC 8018) with HMAC-SHA256; any password length, any output length.
std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length);

// AES-256-GCM without associated data: ciphertext followed by the 16-byte tag;
// nothing when OpenSSL fails or the plaintext is over 64 GiB.
std::optional<std::vector<std::uint8_t>> aes256gcm_seal(const SyncKey& key, Nonce nonce,
                                                        std::span<const std::uint8_t> plaintext);
// The plaintext of ciphertext ‖ tag, or nothing when the tag does not match.
std::optional<std::vector<std::uint8_t>> aes256gcm_open(const SyncKey& key, Nonce nonce,
                                                        std::span<const std::uint8_t> sealed);

}  // namespace quillane::sync
