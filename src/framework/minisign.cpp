/*
 * Checks minisign signatures with OpenSSL: keys and signature files are split into lines, and
 * their base64 payloads are decoded. The key id is compared before Ed25519 verification. verify
 * checks the data signature (over the data, or over its BLAKE2b-512 digest for "ED"), then a
 * global signature over that signature plus the trusted comment, and returns the comment.
 * trusted_comment_field reads one name:value field from it.
 */
#include "framework/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace quillane::framework::minisign {
namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view untrusted_prefix = "untrusted comment:";

// Standard alphabet: "A" is 0, "a" is 26, "0" is 52; "-" and "_" of the URL-safe alphabet give -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // A trailing "\r" is dropped so CRLF text splits like LF; a final newline adds no empty
        // last line, since the loop stops once the text is empty.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only a result of exactly 1 accepts; setup failures, 0 and negative error codes all reject.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 unavailable");
    // EVP lengths are int-sized on some paths; feed large inputs in pieces.
    constexpr std::size_t piece = 1u << 30;
    // With 1 GiB pieces, a 2.5 GiB input is fed as 1, 1 and 0.5 GiB; an empty input feeds nothing
    // and still finalises.
    for (std::size_t at = 0; at < data.size(); at += piece)
        if (EVP_DigestUpdate(ctx.get(), data.data() + at, std::min(piece, data.size() - at)) != 1)
            return fail("BLAKE2b-512 failed");
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return fail("BLAKE2b-512 failed");
    digest.resize(size);
    return digest;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // Only padded base64 whose length is a multiple of four is accepted; an empty text decodes to
    // an empty string.
    if (text.size() % 4 != 0) return fail("invalid base64");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // "=" is padding only in the third or fourth place of the last quartet; elsewhere it
            // fails as a non-alphabet character, as does any non-"=" after padding.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
            } else if (pad > 0 || (v[j] = base64_value(c)) < 0) {
                return fail("invalid base64");
            }
        }
        // Four 6-bit values make 24 bits: "QUJD" gives 16, 20, 9, 3, so 0x414243, output as 0x41,
        // 0x42, 0x43; one "=" drops the last byte, two drop the last two.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    const auto invalid = fail("invalid minisign public key");
    std::string unwrapped;
    // The setting's form: the .pub file's two lines, base64 once more.
    if (text.find('\n') == std::string_view::npos) {
        if (auto decoded = base64_decode(text); decoded && decoded->starts_with(untrusted_prefix)) {
            unwrapped = std::move(*decoded);
            text = unwrapped;
        }
    }
    std::string_view key_line = text;
    // With the header, the key is on the second line; a lone line is the key itself; anything
    // else, empty text included, is refused.
    if (const auto lines = lines_of(text); lines.size() >= 2 && lines[0].starts_with(untrusted_prefix))
        key_line = lines[1];
    else if (lines.size() == 1) key_line = lines[0];
    else return invalid;
    auto raw = base64_decode(key_line);
    // 42 bytes: the "Ed" tag, an 8-byte key id, then the 32-byte Ed25519 key, copied out below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return invalid;
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::span<const std::uint8_t> data) {
    const auto lines = lines_of(signature_file);
    // Four lines are required: untrusted comment, signature, trusted comment, global signature;
    // any later lines must be empty.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("invalid signature file");
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return fail("invalid signature file");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The signature decodes to a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature;
    // the global signature is 64 bare bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("invalid signature file");
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported signature algorithm");
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
        return fail("signature made with another key");
    const auto signature = bytes_of(*sig).subspan(10, 64);

    bool ok = false;
    // With "ED", the signed message is the 64-byte BLAKE2b-512 digest of the data; with "Ed", it
    // is the data itself.
    if (algorithm == "ED") {
        auto digest = blake2b512(data);
        if (!digest) return fail(digest.error());
        ok = ed25519_verify(key.key, signature, *digest);
    } else {
        ok = ed25519_verify(key.key, signature, data);
    }
    if (!ok) return fail("signature verification failed");

    const std::string_view trusted = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment, tying
    // the comment to this signature.
    std::string signed_comment(signature.begin(), signature.end());
    signed_comment.append(trusted);
    if (!ed25519_verify(key.key, bytes_of(*global), bytes_of(signed_comment)))
        return fail("trusted comment signature verification failed");
    return std::string(trusted);
}

std::optional<std::string_view> trusted_comment_field(std::string_view trusted_comment, std::string_view name) {
    std::optional<std::string_view> found;
    std::size_t at = 0;
    while (at <= trusted_comment.size()) {
        const auto end = trusted_comment.find_first_of(" \t", at);
        const auto field =
            trusted_comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // For the name "file", "file:a.zip" gives "a.zip" and "file:" an empty value; "filename:x"
        // does not match.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            // A name that appears twice gives nothing rather than either value.
            if (found) return std::nullopt;
            found = field.substr(name.size() + 1);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return found;
}

}  // namespace quillane::framework::minisign
