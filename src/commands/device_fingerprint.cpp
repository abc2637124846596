/*
 * Makes and keeps the installation's random fingerprint. secure_random_word draws 32-bit words
 * from OpenSSL, new_fingerprint turns accepted words into characters, and
 * ensure_device_fingerprint returns the value in config.json, writing a new one only when none is
 * stored.
 */
#include "commands/device_fingerprint.hpp"

#include <optional>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/config.hpp"

namespace quillane::commands {

std::uint32_t secure_random_word() {
    unsigned char bytes[4];
    // RAND_bytes signals success with 1; any other return becomes an exception, so a word is never
    // built from unfilled bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random generator failed");
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

std::string new_fingerprint(const WordSource& next_word) {
    constexpr std::uint32_t largest_usable = 0xF7FFFFFF;  // (61 << 26) | 0x03FFFFFF
    std::string out;
    out.reserve(FINGERPRINT_LEN);
    while (out.size() < FINGERPRINT_LEN) {
        const std::uint32_t x = next_word();
        // The top six bits pick the character: 0x04000000 gives index 1, "B", while 0xF8000000
        // gives 62 and is skipped.
        if (x > largest_usable) continue;
        out.push_back(FINGERPRINT_ALPHABET[x >> 26]);
    }
    return out;
}

std::string ensure_device_fingerprint(const std::filesystem::path& config_path, const WordSource& next_word) {
    if (auto stored = storage::load_config(config_path).device_fingerprint) return *std::move(stored);
    std::string made = new_fingerprint(next_word);
    // Another task may have saved one since the read above: that one wins, so
    // the installation never sends two different fingerprints.
    std::string result = made;
    (void)storage::update_config(config_path, [&](storage::FileConfig& config) {
        if (config.device_fingerprint) {
            result = *config.device_fingerprint;
        } else {
            config.device_fingerprint = made;
        }
    });
    return result;
}

}  // namespace quillane::commands
