#include "sync/crypto.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "core/base64url.hpp"

namespace quillane::sync {

namespace {

constexpr std::uint64_t max_plaintext_bytes = std::uint64_t{1} << 36;
// EVP lengths are int: large inputs go through in pieces of this size.
constexpr std::size_t evp_chunk = std::size_t{1} << 30;
// HMAC-SHA256's block size: a longer key is replaced by its digest.
constexpr std::size_t hmac_block_bytes = 64;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct RandCtxDeleter {
    void operator()(EVP_RAND_CTX* ctx) const { EVP_RAND_CTX_free(ctx); }
};
struct RandDeleter {
    void operator()(EVP_RAND* rand) const { EVP_RAND_free(rand); }
};

// Straight from the operating system's source (getrandom and its kin on
// Linux, the system generator on Windows), not from a user-space generator.
bool os_random(std::uint8_t* out, std::size_t n) {
    std::unique_ptr<EVP_RAND, RandDeleter> rand(EVP_RAND_fetch(nullptr, "SEED-SRC", nullptr));
    if (!rand) return false;
    std::unique_ptr<EVP_RAND_CTX, RandCtxDeleter> ctx(EVP_RAND_CTX_new(rand.get(), nullptr));
    if (!ctx) return false;
    if (EVP_RAND_instantiate(ctx.get(), 0, 0, nullptr, 0, nullptr) != 1) return false;
    return EVP_RAND_generate(ctx.get(), out, n, 0, 0, nullptr, 0) == 1;
}

// Runs EVP_{En,De}cryptUpdate over the whole input in int-sized pieces.
template <class Update>
bool update_in_chunks(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out, Update update) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = std::min(evp_chunk, n - done);
        int written = 0;
        if (update(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1) return false;
        if (static_cast<std::size_t>(written) != piece) return false;  // GCM is a stream mode
        done += piece;
    }
    return true;
}

CipherCtx gcm_context(const SyncKey& key, Nonce nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
        return nullptr;
    }
    return ctx;
}

// out has room for plaintext.size() + TAG_BYTES.
bool seal_into(const SyncKey& key, Nonce nonce, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    if (plaintext.size() > max_plaintext_bytes) return false;
    auto ctx = gcm_context(key, nonce, true);
    if (!ctx) return false;
    if (!update_in_chunks(ctx.get(), plaintext.data(), plaintext.size(), out, EVP_EncryptUpdate)) return false;
    int final_len = 0;
    std::uint8_t* tag = out + plaintext.size();
    return EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) == 1 && final_len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) == 1;
}

// out has room for sealed.size() - TAG_BYTES. OpenSSL writes the plaintext
// before it checks the tag (in constant time, at Final): on failure out holds
// unauthenticated bytes, which this wipes.
bool open_into(const SyncKey& key, Nonce nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    if (sealed.size() < TAG_BYTES) return false;
    const std::size_t cipher_len = sealed.size() - TAG_BYTES;
    if (cipher_len > max_plaintext_bytes) return false;
    auto ctx = gcm_context(key, nonce, false);
    if (!ctx) return false;
    // OpenSSL takes the tag as non-const but only copies it.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + cipher_len);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag) != 1) return false;
    bool ok = update_in_chunks(ctx.get(), sealed.data(), cipher_len, out, EVP_DecryptUpdate);
    int final_len = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + cipher_len, &final_len) == 1 && final_len == 0;
    if (!ok) OPENSSL_cleanse(out, cipher_len);
    return ok;
}

// encrypt_text and decrypt_text work in pieces of this many bytes (a whole
// number of base64 groups) and its encoding, small enough for the first-level
// cache, large enough that the per-call cost of EVP is lost in the work.
constexpr std::size_t text_piece_bytes = 3 * 2048;
constexpr std::size_t text_piece_chars = base64url::encoded_length(text_piece_bytes);

// Room for a piece and its encoding; the piece may grow by the tag at the end.
struct TextPieces {
    std::array<std::uint8_t, text_piece_bytes + TAG_BYTES> bytes;
    std::array<char, base64url::encoded_length(text_piece_bytes + TAG_BYTES)> chars;

    std::string_view encode(std::size_t n) {
        base64url::encode_to(std::span(bytes.data(), n), chars.data());
        return {chars.data(), base64url::encoded_length(n)};
    }
};

// Where a UTF-8 check of s may stop so that the rest starts a character: at
// the last character begun in the final four bytes, whole or not, which the
// next check takes up with what follows it. A cut before a byte that is no
// continuation byte splits no sequence of valid text, so checking the parts
// is checking the whole. (Four continuation bytes in a row are invalid
// wherever the cut falls.)
std::size_t utf8_cut(std::string_view s) {
    for (std::size_t k = 1; k <= 4 && k <= s.size(); ++k) {
        if ((static_cast<unsigned char>(s[s.size() - k]) & 0xC0) != 0x80) return s.size() - k;
    }
    return s.size();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint32_t iterations, std::size_t length) {
    // HMAC replaces a key longer than its block by the key's digest; doing it
    // here gives the same result and keeps any length within OpenSSL's int.
    std::array<std::uint8_t, 32> digest{};
    if (password.size() > hmac_block_bytes) {
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
        bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
        for (std::size_t done = 0; ok && done < password.size(); done += evp_chunk) {
            ok = EVP_DigestUpdate(md.get(), password.data() + done, std::min(evp_chunk, password.size() - done)) == 1;
        }
        unsigned int len = 0;
        ok = ok && EVP_DigestFinal_ex(md.get(), digest.data(), &len) == 1 && len == digest.size();
        if (!ok) throw std::runtime_error("SHA-256 of the PBKDF2 password failed");
        password = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    std::vector<std::uint8_t> out(length);
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                     static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                     static_cast<int>(length), out.data());
    OPENSSL_cleanse(digest.data(), digest.size());
    // Only an allocation failure inside OpenSSL gets here.
    if (ok != 1) throw std::runtime_error("PBKDF2 failed");
    return out;
}

std::optional<std::vector<std::uint8_t>> aes256gcm_seal(const SyncKey& key, Nonce nonce,
                                                        std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > max_plaintext_bytes) return std::nullopt;
    std::vector<std::uint8_t> sealed(plaintext.size() + TAG_BYTES);
    if (!seal_into(key, nonce, plaintext, sealed.data())) return std::nullopt;
    return sealed;
}

std::optional<std::vector<std::uint8_t>> aes256gcm_open(const SyncKey& key, Nonce nonce,
                                                        std::span<const std::uint8_t> sealed) {
    if (sealed.size() < TAG_BYTES) return std::nullopt;
    std::vector<std::uint8_t> plain(sealed.size() - TAG_BYTES);
    if (!open_into(key, nonce, sealed, plain.data())) return std::nullopt;
    return plain;
}

bool is_encrypted_text(std::string_view text) noexcept { return text.starts_with(ENCRYPTED_PREFIX); }

SyncKey derive_key(std::string_view passphrase) {
    auto derived = pbkdf2_hmac_sha256(passphrase, bytes_of(SYNC_SALT), KDF_ITERATIONS, SyncKey{}.size());
    SyncKey key{};
    std::copy(derived.begin(), derived.end(), key.begin());
    OPENSSL_cleanse(derived.data(), derived.size());
    return key;
}

Result<std::string> encrypt_text(const SyncKey& key, std::string_view plaintext) {
    if (plaintext.size() > max_plaintext_bytes) return fail("plaintext too long");
    std::array<std::uint8_t, NONCE_BYTES> nonce{};
    if (!os_random(nonce.data(), nonce.size())) return fail("random source failed");
    auto ctx = gcm_context(key, nonce, true);
    if (!ctx) return fail("encryption failed");

    const std::size_t sealed_len = plaintext.size() + TAG_BYTES;
    std::string out;
    out.reserve(ENCRYPTED_PREFIX.size() + base64url::encoded_length(NONCE_BYTES) + 1 +
                base64url::encoded_length(sealed_len));
    out.append(ENCRYPTED_PREFIX);
    base64url::append(out, nonce);
    out.push_back('.');

    // One pass in pieces that stay in the first-level cache: encrypt a piece,
    // encode it, append it. The last piece carries the tag, encoded together
    // with the ciphertext before it.
    TextPieces pieces;
    const auto* in = reinterpret_cast<const std::uint8_t*>(plaintext.data());
    std::size_t done = 0;
    bool ok = true;
    for (; ok && plaintext.size() - done > text_piece_bytes; done += text_piece_bytes) {
        ok = update_in_chunks(ctx.get(), in + done, text_piece_bytes, pieces.bytes.data(), EVP_EncryptUpdate);
        if (ok) out.append(pieces.encode(text_piece_bytes));
    }
    const std::size_t last = plaintext.size() - done;
    int final_len = 0;
    std::uint8_t* tag = pieces.bytes.data() + last;
    ok = ok && update_in_chunks(ctx.get(), in + done, last, pieces.bytes.data(), EVP_EncryptUpdate) &&
         EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) == 1 && final_len == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) == 1;
    if (!ok) return fail("encryption failed");
    out.append(pieces.encode(last + TAG_BYTES));
    return out;
}

std::optional<std::string> decrypt_text(const SyncKey& key, std::string_view text) {
    // Exactly three pieces between dots; empty pieces count. A further dot
    // would fall in the third piece, where the strict decoder refuses it as
    // outside the alphabet: no need for a pass of its own over the text.
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (text.substr(0, first) != "bkv1") return std::nullopt;

    const std::string_view nonce_text = text.substr(first + 1, second - first - 1);
    std::array<std::uint8_t, NONCE_BYTES> nonce{};
    if (base64url::decoded_length(nonce_text.size()) != NONCE_BYTES ||
        !base64url::decode_to(nonce_text, nonce.data())) {
        return std::nullopt;
    }
    const std::string_view sealed_text = text.substr(second + 1);
    const auto sealed_len = base64url::decoded_length(sealed_text.size());
    if (!sealed_len || *sealed_len < TAG_BYTES) return std::nullopt;
    const std::size_t cipher_len = *sealed_len - TAG_BYTES;
    if (cipher_len > max_plaintext_bytes) return std::nullopt;
    auto ctx = gcm_context(key, nonce, false);
    if (!ctx) return std::nullopt;

    // One pass in pieces that stay in the first-level cache: decode a piece,
    // decrypt it in place, append the ciphertext's part of it and keep the
    // tag's, and check the UTF-8 of what was appended while it is still in
    // the cache (up to the last character begun, which the next piece
    // completes). OpenSSL writes the plaintext before it checks the tag (in
    // constant time, at Final), so everything written is wiped unless the tag
    // matched; the UTF-8 verdict only counts after the tag, and invalid text
    // ends no piece early.
    TextPieces pieces;
    std::array<std::uint8_t, TAG_BYTES> tag{};
    std::string plain;
    plain.reserve(cipher_len);
    bool ok = true;
    bool utf8 = true;
    std::size_t decoded = 0;
    std::size_t checked = 0;  // plain's bytes the UTF-8 check has passed over
    for (std::size_t pos = 0; ok && pos < sealed_text.size(); pos += text_piece_chars) {
        const std::string_view piece = sealed_text.substr(pos, text_piece_chars);
        std::uint8_t* bytes = pieces.bytes.data();
        const std::size_t n = *base64url::decoded_length(piece.size());
        ok = base64url::decode_to(piece, bytes);
        const std::size_t cipher_part = decoded < cipher_len ? std::min(n, cipher_len - decoded) : 0;
        ok = ok && update_in_chunks(ctx.get(), bytes, cipher_part, bytes, EVP_DecryptUpdate);
        if (ok) {
            plain.append(reinterpret_cast<const char*>(bytes), cipher_part);
            const std::string_view unchecked = std::string_view(plain).substr(checked);
            const std::size_t cut = utf8_cut(unchecked);
            utf8 = text::is_valid_utf8(unchecked.substr(0, cut)) && utf8;
            checked += cut;
        }
        if (ok && cipher_part < n)
            std::copy(bytes + cipher_part, bytes + n, tag.begin() + (decoded + cipher_part - cipher_len));
        decoded += n;
    }
    int final_len = 0;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), pieces.bytes.data(), &final_len) == 1 && final_len == 0 && utf8 &&
         text::is_valid_utf8(std::string_view(plain).substr(checked));
    OPENSSL_cleanse(pieces.bytes.data(), pieces.bytes.size());
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace quillane::sync
