// encrypt_text and decrypt_text of 1 MiB against OpenSSL's own AES-256-GCM
// (EVP, called directly, into a buffer made beforehand) on the same bytes,
// and the parts of the text form on their own: base64url both ways and the
// UTF-8 check. Every round times each of them once, in an order that moves
// by one each round, so drift of the machine falls on all alike.
//
// Two texts: printable ASCII (most clipboard texts) and a mix of Latin,
// Cyrillic and CJK characters with emoji (one to four bytes each).
//
// Usage: text_crypto_bench [rounds]   (default 101; run the release build)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/text.hpp"
#include "bench_util.hpp"
#include "core/base64url.hpp"
#include "sync/crypto.hpp"

namespace {

using namespace quillane;
using namespace quillane::sync;
using bench::summarise;
using bench::time_ms;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

std::string ascii_text() {
    std::mt19937 random(7);
    std::string s(mebibyte, ' ');
    for (auto& c : s) c = static_cast<char>(0x20 + random() % 95);
    return s;
}

std::string mixed_text() {
    const std::string_view pieces[] = {
        "a", "e", " ", "\xc3\xa9", "\xd0\x96", "\xe6\xbc\xa2", "\xe3\x81\x8b", "\xf0\x9f\x98\x80"};
    std::mt19937 random(7);
    std::string s;
    while (s.size() < mebibyte - 4) s.append(pieces[random() % std::size(pieces)]);
    while (s.size() < mebibyte) s.push_back('.');
    return s;
}

struct EvpCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// What a caller of OpenSSL writes for AES-256-GCM with a 96-bit nonce.
// out has room for plain.size() + 16.
void evp_seal(const SyncKey& key, const std::uint8_t* nonce, const std::string& plain, std::uint8_t* out) {
    EvpCtx c;
    int len = 0, final_len = 0;
    require(EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_EncryptUpdate(c.ctx, out, &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                  static_cast<int>(plain.size())) == 1 &&
                EVP_EncryptFinal_ex(c.ctx, out + len, &final_len) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) == 1,
            "EVP seal failed");
}

// out has room for sealed.size() - 16.
void evp_open(const SyncKey& key, const std::uint8_t* nonce, std::vector<std::uint8_t>& sealed, std::uint8_t* out) {
    EvpCtx c;
    const int n = static_cast<int>(sealed.size() - 16);
    int len = 0, final_len = 0;
    require(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n) == 1 &&
                EVP_DecryptUpdate(c.ctx, out, &len, sealed.data(), n) == 1 &&
                EVP_DecryptFinal_ex(c.ctx, out + len, &final_len) == 1,
            "EVP open failed");
}

struct Series {
    const char* name;
    std::function<void()> run;
    std::vector<double> ms;
};

void bench_text(const char* label, const std::string& plain, const SyncKey& key, int rounds) {
    const std::uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> sealed(plain.size() + 16), opened(plain.size());
    evp_seal(key, nonce, plain, sealed.data());
    const std::string encrypted = encrypt_text(key, plain).value();
    const std::string sealed_text = base64url::encode(sealed);
    require(decrypt_text(key, encrypted) == plain, "decrypt_text does not give the text back");

    std::string encrypted_out;
    std::optional<std::string> decrypted_out;
    std::string encoded_out;
    std::optional<std::vector<std::uint8_t>> decoded_out;
    bool valid = false;
    // The EVP calls into a buffer made beforehand, and into memory fresh from
    // the allocator (not zeroed) as a caller that keeps the result must use:
    // the page faults of a new 1 MiB buffer are part of what encrypt_text and
    // decrypt_text cost too.
    std::unique_ptr<std::uint8_t[]> fresh;
    std::vector<Series> series = {
        {"EVP AES-256-GCM seal", [&] { evp_seal(key, nonce, plain, sealed.data()); }, {}},
        {"encrypt_text", [&] { encrypted_out = encrypt_text(key, plain).value(); }, {}},
        {"EVP AES-256-GCM open", [&] { evp_open(key, nonce, sealed, opened.data()); }, {}},
        {"decrypt_text", [&] { decrypted_out = decrypt_text(key, encrypted); }, {}},
        {"EVP seal, new buffer",
         [&] {
             fresh.reset(new std::uint8_t[plain.size() + 16]);
             evp_seal(key, nonce, plain, fresh.get());
         },
         {}},
        {"EVP open, new buffer",
         [&] {
             fresh.reset(new std::uint8_t[plain.size()]);
             evp_open(key, nonce, sealed, fresh.get());
         },
         {}},
        {"base64url encode (1 MiB + 16)", [&] { encoded_out = base64url::encode(sealed); }, {}},
        {"base64url decode (1 MiB + 16)", [&] { decoded_out = base64url::decode(sealed_text); }, {}},
        {"is_valid_utf8", [&] { valid = text::is_valid_utf8(plain); }, {}},
    };
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < series.size(); ++k) {
            auto& s = series[(k + static_cast<std::size_t>(r)) % series.size()];
            s.ms.push_back(time_ms(s.run));
        }
    }
    require(decrypted_out == plain && valid && decoded_out == sealed && encoded_out == sealed_text,
            "a timed call gave a wrong result");

    std::printf("\n%s, %zu bytes, %d rounds interleaved:\n", label, plain.size(), rounds);
    for (const auto& s : series) {
        const auto f = summarise(s.ms);
        std::printf("  %-30s min %7.3f ms   median %7.3f ms\n", s.name, f.min, f.median);
    }
    const auto seal = summarise(series[0].ms), enc = summarise(series[1].ms);
    const auto open = summarise(series[2].ms), dec = summarise(series[3].ms);
    std::printf("  encrypt_text / EVP seal: %.2f at the median, %.2f at the min\n", enc.median / seal.median,
                enc.min / seal.min);
    std::printf("  decrypt_text / EVP open: %.2f at the median, %.2f at the min\n", dec.median / open.median,
                dec.min / open.min);
    const auto seal_new = summarise(series[4].ms), open_new = summarise(series[5].ms);
    std::printf("  encrypt_text / EVP seal into a new buffer: %.2f at the median, %.2f at the min\n",
                enc.median / seal_new.median, enc.min / seal_new.min);
    std::printf("  decrypt_text / EVP open into a new buffer: %.2f at the median, %.2f at the min\n",
                dec.median / open_new.median, dec.min / open_new.min);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 101;
    bench::print_machine("start");
    SyncKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 1);
    bench_text("printable ASCII", ascii_text(), key, rounds);
    bench_text("mixed scripts, 1-4 byte characters", mixed_text(), key, rounds);
    bench::print_machine("end");
    return 0;
}
