#pragma once
// The device fingerprint: a random identity of this installation, made once
// when first needed, kept in config.json and read from there at every use
// (no copy in memory). Nothing changes or removes it afterwards; unpairing
// leaves it alone.
//
// Threads: any; takes no lock of its own beyond config.json's write lock, and
// never AppState's. Blocks on file access only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillane::commands {

inline constexpr std::size_t FINGERPRINT_LEN = 32;
inline constexpr std::string_view FINGERPRINT_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(FINGERPRINT_ALPHABET.size() == 62);

// Uniform 32-bit words. Tests inject their own sequences.
using WordSource = std::function<std::uint32_t()>;

// The next word of the calling thread's cryptographically secure generator
// (OpenSSL's per-thread DRBG, seeded from the operating system's source).
// Throws std::runtime_error only when OpenSSL cannot seed it, which leaves
// nothing sound to fall back on.
std::uint32_t secure_random_word();

// FINGERPRINT_LEN characters of FINGERPRINT_ALPHABET, each from the top six
// bits of the next word; words above 0xF7FFFFFF (top five bits all set, which
// would index past the 62 entries) are discarded, so every character is
// uniform without bias.
std::string new_fingerprint(const WordSource& next_word);

// The stored fingerprint unchanged (an empty or short one too), else a new
// one, saved into config.json with every other setting kept as it was. A
// failed save is ignored: the new value is returned all the same, and the
// next call makes another. Never fails.
std::string ensure_device_fingerprint(const std::filesystem::path& config_path,
                                      const WordSource& next_word = secure_random_word);

}  // namespace quillane::commands
