/*
 * Tests the sync encryption layer against published vectors and against OpenSSL: the URL-safe
 * base64 codec, PBKDF2-HMAC-SHA256 with derive_key, AES-256-GCM seal and open, and the
 * "bkv1.<nonce>.<sealed>" text form that encrypt_text writes and decrypt_text reads. The helpers
 * at the top parse hex and build or split that text form, so tests can forge texts that
 * encrypt_text would never produce. Tests that wrap their body in on_every_path repeat it once for
 * each path that helper provides. The TextCrypto fixture derives its two keys once for the whole
 * suite and shares them through static members.
 */
#include "sync/crypto.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64url.hpp"
#include "vector_paths.hpp"

namespace quillane::sync {
namespace {

// Reads two hex digits at a time. The i + 1 < size bound drops a trailing odd digit, and an empty
// string gives an empty vector. Example: "0aff" gives {0x0a, 0xff}.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Views the string's bytes without copying, so the span is valid only while s's characters live.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Precondition: the hex gives no more bytes than a SyncKey holds. Fewer bytes leave the rest of
// the key zero.
SyncKey key_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    SyncKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The two base64url fields of a text, without the head.
struct Pieces {
    std::string nonce;
    std::string sealed;
};

// The nonce lies between the first and second dots, and the sealed part is everything after the
// second. Example: "bkv1.AAA.BBB" gives nonce "AAA" and sealed "BBB". Only well-formed texts are
// passed in.
Pieces split(const std::string& text) {
    const auto a = text.find('.');
    const auto b = text.find('.', a + 1);
    return {text.substr(a + 1, b - a - 1), text.substr(b + 1)};
}

// Builds the text form from raw bytes, so tests can use nonce lengths and sealed contents of their
// own choosing.
std::string assemble(std::string_view head, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed) {
    return std::string(head) + "." + base64url::encode(nonce) + "." + base64url::encode(sealed);
}

// --- URL-safe base64 ---

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
    using namespace std::literals;
    // RFC 4648 vectors with the padding removed. The last pair maps 48 bytes onto the 64 alphabet
    // characters in order, so every character's value is checked once.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {""sv, ""sv},
        {"f"sv, "Zg"sv},
        {"fo"sv, "Zm8"sv},
        {"foo"sv, "Zm9v"sv},
        {"foob"sv, "Zm9vYg"sv},
        {"fooba"sv, "Zm9vYmE"sv},
        {"foobar"sv, "Zm9vYmFy"sv},
        {"\xfb\xff"sv, "-_8"sv},  // "+/8=" in the standard alphabet
        {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
         "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf"sv,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"sv},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64url::encode(bytes_of(plain)), encoded);
        auto decoded = base64url::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
        // The unpadded length is ceil(4n / 3). For "foob", 4 bytes give 6 characters.
        EXPECT_EQ(base64url::encoded_length(plain.size()), encoded.size());
    }
}

// A group of 2 characters carries 12 bits for 8 data bits, and a group of 3 carries 18 bits for
// 16. The left-over low bits must be zero. In "Zh", 'h' is 100001, so its low 4 bits are 0001. In
// "Zm9", '9' is 111101, so its low 2 bits are 01.
TEST(Base64Url, StrictDecoderRejects) {
    const std::string_view cases[] = {
        "Zg==",              // padding
        "Zm8=",              // padding
        "Zg=",               // padding at a valid-looking length
        "+/8",               // standard alphabet
        "ab+c",              //
        "ab/c",              //
        "Z",                 // length % 4 == 1
        "Zm9vY",             //
        "Zh",                // non-zero unused bits (4 of them)
        "Zm9",               // non-zero unused bits (2 of them)
        "Zm_",               //
        " Zm8",              // white space
        "Zm8\n",             //
        "Zm 8",              //
        "Zm8.",              //
        "\xc3\xa9\x41\x41",  // non-ASCII
        std::string_view("Zm\0v", 4),
    };
    // Every case must give an empty result, not a partial decode.
    for (const auto text : cases) EXPECT_FALSE(base64url::decode(text)) << text;
}

TEST(Base64Url, AcceptsExactlyOneEncodingPerByteString) {
    // Every 2- and 3-character text over the alphabet: the accepted ones are
    // exactly the encoder's outputs, so a changed character never decodes to
    // the same bytes.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Of the 4096 two-character texts, only those whose second character has its low 4 bits zero
    // can decode: 64 * 4 = 256. Three-character texts need 2 zero bits: 64 * 64 * 16 = 65536.
    std::size_t accepted2 = 0, accepted3 = 0;
    for (char a : alphabet) {
        for (char b : alphabet) {
            const std::string two{a, b};
            if (auto d = base64url::decode(two)) {
                ++accepted2;
                EXPECT_EQ(base64url::encode(*d), two);
            }
            for (char c : alphabet) {
                const std::string three{a, b, c};
                if (auto d = base64url::decode(three)) {
                    ++accepted3;
                    EXPECT_EQ(base64url::encode(*d), three);
                }
            }
        }
    }
    // 256 is exactly one text per single byte value, and 65536 below is one per two-byte string.
    EXPECT_EQ(accepted2, 256u);
    EXPECT_EQ(accepted3, 65536u);
}

// The byte is appended after the checks, so round n tests exactly n bytes, from 0 to 300.
TEST(Base64Url, RoundTripsEveryLengthUpTo300) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n <= 300; ++n) {
        const auto encoded = base64url::encode(bytes);
        EXPECT_EQ(encoded.size(), base64url::encoded_length(n));
        EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
        const auto decoded = base64url::decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        // Truncated to 8 bits, this varies the pattern from byte to byte. Example: n = 1 gives
        // 158.
        bytes.push_back(static_cast<std::uint8_t>(n * 151 + 7));
    }
}

// A character's index here is its 6-bit value.
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Seeding makes the bytes repeatable for a given seed. Each byte keeps the low 8 bits of one
// 32-bit output.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// OpenSSL's encoder (standard alphabet, padded) put into the URL-safe form.
std::string openssl_base64url(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock writes 4 padded characters for each started group of 3 bytes, plus a
    // terminating NUL; the + 1 makes room for the NUL. Example: 5 bytes need 4 * 2 + 1 = 9. The
    // returned count excludes the NUL, and the resize below trims to it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Maps the standard alphabet's two differing characters onto the URL-safe ones.
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

using testing::on_every_path;

// The vector paths take 24 bytes (32 characters) a step: the lengths cover
// every remainder modulo 3 and 4 after any number of steps.
TEST(Base64Url, AgreesWithOpenSslAtEveryLengthOnEveryPath) {
    // Every length up to 200, then larger lengths on both sides of 4096 and one above 65536.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {1000, 4095, 4096, 4097, 65537}) lengths.push_back(n);
    on_every_path([&] {
        for (std::size_t n : lengths) {
            // Seeding with the length gives each length its own repeatable bytes.
            const auto bytes = random_bytes(n, static_cast<unsigned>(n));
            const std::string expected = openssl_base64url(bytes);
            EXPECT_EQ(base64url::encode(bytes), expected) << n << " bytes";
            const auto decoded = base64url::decode(expected);
            ASSERT_TRUE(decoded) << n << " bytes";
            EXPECT_EQ(*decoded, bytes) << n << " bytes";
        }
    });
}

TEST(Base64Url, RefusesEveryByteOutsideTheAlphabetAtEveryPosition) {
    on_every_path([&] {
        // 100, 99 and 98 characters: three vector steps, whole groups after
        // them, and a last group of 4, 3 or 2 characters.
        for (std::size_t n : {75, 74, 73}) {
            // Encoding 75, 74 and 73 bytes gives 100, 99 and 98 characters.
            const std::string good = base64url::encode(random_bytes(n, 3));
            ASSERT_TRUE(base64url::decode(good));
            for (std::size_t pos = 0; pos < good.size(); ++pos) {
                for (int b = 0; b < 256; ++b) {
                    // Alphabet characters are skipped because they may still form a valid text.
                    // The other 192 byte values must all be refused.
                    if (url_alphabet.find(static_cast<char>(b)) != std::string_view::npos) continue;
                    std::string bad = good;
                    bad[pos] = static_cast<char>(b);
                    EXPECT_FALSE(base64url::decode(bad)) << "byte " << b << " at " << pos << " of " << good.size();
                }
            }
        }
    });
}

// Lengths divisible by 3 end in a whole group with no unused bits, so they are skipped.
TEST(Base64Url, RefusesNonZeroUnusedBitsAfterAnyPrefix) {
    on_every_path([&] {
        for (std::size_t n = 1; n <= 100; ++n) {
            if (n % 3 == 0) continue;
            const std::string good = base64url::encode(random_bytes(n, static_cast<unsigned>(n)));
            const std::size_t value = url_alphabet.find(good.back());
            const std::size_t unused = n % 3 == 1 ? 0x0f : 0x03;  // 4 bits after 2 characters, 2 after 3
            // The encoder itself must leave the unused bits zero.
            ASSERT_EQ(value & unused, 0u);
            // unused is all low ones, so bits 1 to unused covers every non-zero combination of
            // them: 15 for a 2-character end and 3 for a 3-character end.
            for (std::size_t bits = 1; bits <= unused; ++bits) {
                std::string bad = good;
                bad.back() = url_alphabet[value | bits];
                EXPECT_FALSE(base64url::decode(bad)) << n << " bytes, unused bits " << bits;
            }
        }
    });
}

// --- PBKDF2-HMAC-SHA256 ---

TEST(Pbkdf2HmacSha256, Rfc7914Vectors) {
    // A 64-byte output spans two SHA-256 blocks, so the block counter is checked as well as the
    // rounds.
    EXPECT_EQ(pbkdf2_hmac_sha256("passwd", bytes_of("salt"), 1, 64),
              from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    EXPECT_EQ(pbkdf2_hmac_sha256("Password", bytes_of("NaCl"), 80000, 64),
              from_hex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
}

// 1000 rounds keep this quick. Only the password length matters for the pre-hashing.
TEST(Pbkdf2HmacSha256, LongPasswordsMatchOpenSslsOwnHandling) {
    // Passwords past the 64-byte HMAC block are pre-hashed here; OpenSSL's own
    // PBKDF2 on the full password must agree at and around the boundary.
    for (std::size_t n : {63u, 64u, 65u, 100u, 1000u}) {
        std::string password;
        // Printable characters cycling from '!', so the password bytes differ along its length.
        for (std::size_t i = 0; i < n; ++i) password.push_back(static_cast<char>('!' + i % 90));
        std::vector<std::uint8_t> expected(32);
        // PKCS5_PBKDF2_HMAC returns 1 on success.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                    reinterpret_cast<const unsigned char*>(SYNC_SALT.data()),
                                    static_cast<int>(SYNC_SALT.size()), 1000, EVP_sha256(), 32, expected.data()),
                  1);
        EXPECT_EQ(pbkdf2_hmac_sha256(password, bytes_of(SYNC_SALT), 1000, 32), expected) << n;
    }
}

TEST(DeriveKey, UsesThePassphraseBytesAsGivenWithTheFixedSaltAndIterations) {
    // SYNC_SALT is used as raw bytes, so its exact length is part of the key derivation.
    EXPECT_EQ(SYNC_SALT.size(), 17u);
    const SyncKey key = derive_key("correct horse");
    // 32 bytes is the SyncKey size.
    const auto expected = pbkdf2_hmac_sha256("correct horse", bytes_of(SYNC_SALT), KDF_ITERATIONS, 32);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), expected.begin(), expected.end()));
    // Derivation is deterministic: the same passphrase gives the same key.
    EXPECT_EQ(derive_key("correct horse"), key);
    EXPECT_NE(derive_key(" correct horse"), key);  // no trimming inside
    EXPECT_NE(derive_key(""), key);                // an empty passphrase derives like any other
}

// --- AES-256-GCM (test cases 13 to 15 of McGrew and Viega's GCM paper) ---

struct GcmVector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

const GcmVector gcm_vectors[] = {
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// Sealing must give exactly ciphertext plus tag, and opening must give the plaintext back.
TEST(Aes256Gcm, PublishedTestCases) {
    for (const auto& v : gcm_vectors) {
        SCOPED_TRACE(v.name);
        const SyncKey key = key_from_hex(v.key);
        const auto iv = from_hex(v.iv);
        const auto plain = from_hex(v.plaintext);
        auto expected = from_hex(v.ciphertext);
        const auto tag = from_hex(v.tag);
        expected.insert(expected.end(), tag.begin(), tag.end());

        const auto sealed = aes256gcm_seal(key, Nonce(iv.data(), NONCE_BYTES), plain);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, expected);
        const auto opened = aes256gcm_open(key, Nonce(iv.data(), NONCE_BYTES), expected);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Aes256Gcm, DecryptTextReadsTheVectorsInTheTextForm) {
    // 14's plaintext (16 NUL bytes) is valid UTF-8; 15's random bytes are not,
    // so decrypt_text refuses them although the tag is right.
    const auto& v14 = gcm_vectors[1];
    auto sealed14 = from_hex(std::string(v14.ciphertext) + v14.tag);
    // Puts a published vector into the text form under the "bkv1" head, so only the UTF-8 check
    // separates the two cases.
    const auto text14 = assemble("bkv1", from_hex(v14.iv), sealed14);
    const auto plain14 = decrypt_text(key_from_hex(v14.key), text14);
    ASSERT_TRUE(plain14);
    EXPECT_EQ(*plain14, std::string(16, '\0'));

    const auto& v15 = gcm_vectors[2];
    const auto text15 = assemble("bkv1", from_hex(v15.iv), from_hex(std::string(v15.ciphertext) + v15.tag));
    EXPECT_FALSE(decrypt_text(key_from_hex(v15.key), text15));
}

// --- The text form ---

class TextCrypto : public ::testing::Test {
protected:
    // Derives both keys once per suite. They stay zero, as defined below, until this runs.
    static void SetUpTestSuite() {
        key_ = derive_key("test passphrase");
        other_key_ = derive_key("another passphrase");
    }
    static SyncKey key_;
    static SyncKey other_key_;
};
SyncKey TextCrypto::key_{};
SyncKey TextCrypto::other_key_{};

// The expected length is 5 for "bkv1.", 16 for the 12-byte nonce, 1 for the dot, and the encoding
// of the plaintext plus the 16-byte tag. Example: "" seals to 16 bytes, which take 22 characters,
// for 44 in all. "abc" seals to 19 bytes, 26 characters, 48. 100 bytes seal to 116, 155
// characters, 177.
TEST_F(TextCrypto, RoundTripsWithTheDocumentedLengths) {
    struct Case {
        std::string plain;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 44},
        {"abc", 48},
        {std::string(100, 'x'), 177},
        {"h\xc3\xa9llo \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89\n\ttabs", 0},
        {std::string(1 << 20, 'q'), 0},
    };
    for (const auto& c : cases) {
        const auto encrypted = encrypt_text(key_, c.plain);
        ASSERT_TRUE(encrypted);
        EXPECT_TRUE(encrypted->starts_with(ENCRYPTED_PREFIX));
        EXPECT_TRUE(is_encrypted_text(*encrypted));
        EXPECT_EQ(encrypted->find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(split(*encrypted).nonce.size(), 16u);
        EXPECT_EQ(encrypted->size(), 5 + 16 + 1 + base64url::encoded_length(c.plain.size() + 16));
        // A length of 0 means only the formula above is checked.
        if (c.length != 0) {
            EXPECT_EQ(encrypted->size(), c.length);
        }
        const auto decrypted = decrypt_text(key_, *encrypted);
        ASSERT_TRUE(decrypted);
        EXPECT_EQ(*decrypted, c.plain);
    }
}

// Both directions go through the text in pieces of 6144 bytes (8192
// characters): around one and two pieces the tag straddles two of them or
// fills the end of one. The form is the sealed bytes in base64 all the same,
// and a change anywhere still gives nothing.
TEST_F(TextCrypto, PiecesJoinIntoTheOneForm) {
    std::vector<std::size_t> lengths;
    // Lengths around one piece, where plaintext plus tag crosses 6144 bytes near n = 6128, and
    // around two pieces at 12288.
    for (std::size_t n = 6100; n <= 6170; ++n) lengths.push_back(n);
    for (std::size_t n = 12260; n <= 12300; ++n) lengths.push_back(n);
    lengths.push_back(100000);
    on_every_path([&] {
        for (std::size_t n : lengths) {
            // Mostly ASCII, a two-byte character at the end.
            std::string plain(n - 2, 'x');
            for (std::size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
            plain += "\xc3\xa9";
            const auto encrypted = encrypt_text(key_, plain);
            ASSERT_TRUE(encrypted) << n;
            const auto nonce = base64url::decode(split(*encrypted).nonce);
            ASSERT_TRUE(nonce && nonce->size() == NONCE_BYTES) << n;
            // GCM with the same key, nonce and plaintext is deterministic, so resealing gives the
            // reference the pieced output must match.
            const auto sealed = aes256gcm_seal(key_, Nonce(nonce->data(), NONCE_BYTES), bytes_of(plain));
            ASSERT_TRUE(sealed);
            EXPECT_EQ(*encrypted, assemble("bkv1", *nonce, *sealed)) << n;
            EXPECT_EQ(decrypt_text(key_, *encrypted), plain) << n;

            // Index of the first character of the sealed field.
            const std::size_t sealed_start = encrypted->size() - split(*encrypted).sealed.size();
            // Positions: the first sealed character, the last and first characters on either side
            // of the 8192-character piece boundary, and the very last character.
            for (std::size_t pos : {sealed_start, sealed_start + 8191, sealed_start + 8192, encrypted->size() - 1}) {
                // For the shorter lengths the sealed field is under 8192 characters, so the
                // boundary positions fall past the end and are skipped.
                if (pos >= encrypted->size()) continue;
                // '=' is outside the alphabet; 'A' and '_' are inside it and change the bytes.
                for (char replacement : {'=', 'A', '_'}) {
                    if ((*encrypted)[pos] == replacement) continue;
                    std::string changed = *encrypted;
                    changed[pos] = replacement;
                    EXPECT_FALSE(decrypt_text(key_, changed)) << n << " bytes, position " << pos;
                }
            }
        }
    });
}

TEST_F(TextCrypto, EveryEncryptionUsesAFreshNonce) {
    std::set<std::string> nonces;
    std::set<std::string> texts;
    // With fresh nonces, 50 encryptions of the same text must give 50 distinct texts and 50
    // distinct nonces.
    for (int i = 0; i < 50; ++i) {
        const auto encrypted = encrypt_text(key_, "same text");
        ASSERT_TRUE(encrypted);
        texts.insert(*encrypted);
        nonces.insert(split(*encrypted).nonce);
        EXPECT_EQ(decrypt_text(key_, *encrypted), "same text");
    }
    EXPECT_EQ(texts.size(), 50u);
    EXPECT_EQ(nonces.size(), 50u);
}

TEST_F(TextCrypto, WrongKeyGivesNothing) {
    const auto encrypted = encrypt_text(key_, "secret");
    ASSERT_TRUE(encrypted);
    EXPECT_FALSE(decrypt_text(other_key_, *encrypted));
}

TEST_F(TextCrypto, AnySingleCharacterChangeInNonceOrCiphertextOrTagGivesNothing) {
    const auto encrypted = encrypt_text(key_, "tamper with me");
    ASSERT_TRUE(encrypted);
    // Positions from the start of the nonce to the end (the last 22 characters
    // carry the tag).
    for (std::size_t pos = ENCRYPTED_PREFIX.size(); pos < encrypted->size(); ++pos) {
        // Dots are skipped; moving them is covered by the malformed-text cases.
        if ((*encrypted)[pos] == '.') continue;
        // A change in the last character may also leave non-zero unused bits; either way the text
        // must be refused.
        for (char replacement : {'A', '_', '7'}) {
            if (replacement == (*encrypted)[pos]) continue;
            std::string changed = *encrypted;
            changed[pos] = replacement;
            EXPECT_FALSE(decrypt_text(key_, changed)) << "position " << pos;
        }
    }
}

TEST_F(TextCrypto, MalformedTextsGiveNothing) {
    // 22 sealed bytes: the standard form would end in "==".
    const std::string good = encrypt_text(key_, "hello!").value();
    const Pieces p = split(good);
    ASSERT_TRUE(decrypt_text(key_, good));

    // Shows that a 12-byte nonce is accepted. The 11- and 13-byte cases below then differ from
    // this valid text only in nonce length.
    const std::vector<std::uint8_t> nonce12(12, 7);
    const auto sealed_for_nonce12 = aes256gcm_seal(key_, Nonce(nonce12.data(), 12), bytes_of("hello")).value();
    ASSERT_TRUE(decrypt_text(key_, assemble("bkv1", nonce12, sealed_for_nonce12)));

    // Replaces the first sealed character with a standard-alphabet character.
    std::string plus_slash = p.sealed;
    plus_slash[0] = plus_slash[0] == '+' ? '/' : '+';
    ASSERT_EQ(p.sealed.size() % 4, 2u);
    // Adds the padding that the standard form would have at this length.
    const std::string with_padding = "bkv1." + p.nonce + "." + p.sealed + "==";

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"prefix only", "bkv1."},
        {"prefix and dot", "bkv1.."},
        {"empty", ""},
        {"no dots", "bkv1" + p.nonce + p.sealed},
        {"one dot", "bkv1." + p.nonce + p.sealed},
        {"trailing dot", good + "."},
        {"doubled dot after the tag", good + ".."},
        {"doubled dot in the middle", "bkv1." + p.nonce + ".." + p.sealed},
        {"leading dot", "." + good},
        {"upper-case head", "BKV1." + p.nonce + "." + p.sealed},
        {"mixed-case head", "Bkv1." + p.nonce + "." + p.sealed},
        {"other version", "bkv2." + p.nonce + "." + p.sealed},
        {"empty head", "." + p.nonce + "." + p.sealed},
        {"empty nonce", "bkv1.." + p.sealed},
        {"empty ciphertext", "bkv1." + p.nonce + "."},
        {"11-byte nonce", assemble("bkv1", std::vector<std::uint8_t>(11, 7), sealed_for_nonce12)},
        {"13-byte nonce", assemble("bkv1", std::vector<std::uint8_t>(13, 7), sealed_for_nonce12)},
        {"nonce with a 17th character", "bkv1." + p.nonce + "A." + p.sealed},
        {"padding", with_padding},
        {"padded nonce", "bkv1." + p.nonce + "==." + p.sealed},
        {"standard alphabet", "bkv1." + p.nonce + "." + plus_slash},
        {"white space", "bkv1." + p.nonce + ". " + p.sealed},
        {"15-byte sealed part", "bkv1." + p.nonce + "." + base64url::encode(std::vector<std::uint8_t>(15, 1))},
        {"tag only, wrong", "bkv1." + p.nonce + "." + base64url::encode(std::vector<std::uint8_t>(16, 1))},
        {"truncated by one character", good.substr(0, good.size() - 1)},
        {"truncated by four characters", good.substr(0, good.size() - 4)},
        {"nonce and ciphertext swapped", "bkv1." + p.sealed + "." + p.nonce},
    };
    // Each case must give an empty result.
    for (const auto& c : cases) EXPECT_FALSE(decrypt_text(key_, c.text)) << c.name << ": " << c.text;
}

TEST_F(TextCrypto, NonUtf8PlaintextGivesNothing) {
    // Sealed directly with a chosen nonce, so the plaintext bytes can be invalid UTF-8.
    const std::vector<std::uint8_t> nonce(12, 3);
    for (std::string_view bad : {"\xff", "abc\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
        const auto sealed = aes256gcm_seal(key_, Nonce(nonce.data(), 12), bytes_of(bad)).value();
        // The tag is right, so the refusal comes from the UTF-8 check alone.
        EXPECT_FALSE(decrypt_text(key_, assemble("bkv1", nonce, sealed)));
        EXPECT_TRUE(aes256gcm_open(key_, Nonce(nonce.data(), 12), sealed));  // the tag itself is right
    }
}

// The plaintext bytes of a piece are those of its sealed bytes, so byte
// 6144 k of the plaintext starts piece k.
constexpr std::size_t piece_bytes = 6144;
// 6144 bytes are 2048 whole groups of 3, so a piece is exactly 8192 characters and pieces of text
// and bytes line up.
constexpr std::size_t piece_chars = 8192;

TEST_F(TextCrypto, RoundTripsFromNothingToSeveralMebibytes) {
    // Lengths where the tag alone crosses the first piece boundary, where the plaintext ends at
    // it, just past it, at two pieces, and just over 3 MiB.
    const std::size_t lengths[] = {0,
                                   1,
                                   2,
                                   3,
                                   piece_bytes - TAG_BYTES - 1,
                                   piece_bytes - TAG_BYTES,
                                   piece_bytes - 1,
                                   piece_bytes,
                                   piece_bytes + 1,
                                   2 * piece_bytes,
                                   (std::size_t{3} << 20) + 5};
    // The generator lives outside the lambda, so each path gets new plaintexts.
    std::mt19937 random(11);
    on_every_path([&] {
        for (const std::size_t n : lengths) {
            std::string plain(n, ' ');
            // Printable ASCII from 0x20 to 0x7e, which is always valid UTF-8.
            for (auto& c : plain) c = static_cast<char>(0x20 + random() % 95);
            const auto encrypted = encrypt_text(key_, plain);
            ASSERT_TRUE(encrypted) << n;
            EXPECT_EQ(encrypted->size(), 5 + 16 + 1 + base64url::encoded_length(n + TAG_BYTES)) << n;
            EXPECT_EQ(decrypt_text(key_, *encrypted), plain) << n;
        }
    });
}

// Whatever piece holds the damage, nothing comes out: a character outside
// the alphabet in the middle of a later piece, or a tag that is not this
// text's.
TEST_F(TextCrypto, DamageInALaterPieceOrTheTagGivesNothing) {
    // 18532 bytes seal to 18548, which is three full pieces plus 116 bytes in a fourth piece.
    const std::string plain(3 * piece_bytes + 100, 'm');
    const std::string good = encrypt_text(key_, plain).value();
    const std::string other = encrypt_text(key_, std::string(plain.size(), 'n')).value();
    const std::size_t sealed_start = good.size() - split(good).sealed.size();
    on_every_path([&] {
        ASSERT_EQ(decrypt_text(key_, good), plain);
        for (const std::size_t piece : {1, 2, 3}) {
            // The middle of pieces 1 and 2, and 50 characters into the short piece 3, which is 155
            // characters long.
            const std::size_t pos = sealed_start + piece * piece_chars + (piece == 3 ? 50 : piece_chars / 2);
            // Keeps the damaged position out of the last 22 characters, so the failure comes from
            // that piece and not from the tag.
            ASSERT_LT(pos, good.size() - 22);
            // Every replacement lies outside the URL-safe alphabet.
            for (const char bad : {'=', '+', '/', '.', ' ', '\0', '\x80'}) {
                std::string changed = good;
                changed[pos] = bad;
                EXPECT_FALSE(decrypt_text(key_, changed)) << "piece " << piece << ", character " << int(bad);
            }
        }
        // The last 22 characters carry the tag (and the end of the ciphertext).
        std::string swapped_tag = good.substr(0, good.size() - 22) + other.substr(other.size() - 22);
        EXPECT_FALSE(decrypt_text(key_, swapped_tag));
        const auto sealed = base64url::decode(split(good).sealed).value();
        auto bad_tag = sealed;
        // Flips one bit of the last sealed byte, which lies in the tag. Re-encoding keeps the
        // base64 valid, so only authentication can refuse it.
        bad_tag.back() ^= 1;
        const auto nonce = base64url::decode(split(good).nonce).value();
        EXPECT_FALSE(decrypt_text(key_, assemble("bkv1", nonce, bad_tag)));
    });
}

// The UTF-8 check goes piece by piece: a character split between two pieces
// is whole, and an invalid sequence is found wherever it falls.
TEST_F(TextCrypto, Utf8IsCheckedAcrossPieceBoundaries) {
    // Two-, three- and four-byte characters, including U+10FFFF, the highest code point.
    const std::string_view valid[] = {"\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x8e\x89", "\xf4\x8f\xbf\xbf"};
    const std::string_view invalid[] = {
        "\xc3",                  // lead without its continuation
        "\xe2\x80",              // three-byte sequence cut short
        "\xf0\x9f\x8e",          // four-byte sequence cut short
        "\x80",                  // lone continuation
        "\xe0\x80\x80",          // overlong
        "\xed\xa0\x80",          // surrogate
        "\xf4\x90\x80\x80",      // above U+10FFFF
        "\xc3\xa9\xa9",          // one continuation too many
        "\x80\x80\x80\x80\x80",  // a run of continuations
    };
    // A plaintext of total 'a' bytes with the sequence written over it starting at at.
    const auto with_at = [](std::string_view sequence, std::size_t at, std::size_t total) {
        std::string plain(total, 'a');
        plain.replace(at, sequence.size(), sequence);
        return plain;
    };
    on_every_path([&] {
        // total is 2 * 6144 + 500, so both boundaries lie inside the plaintext.
        for (const std::size_t boundary : {piece_bytes, 2 * piece_bytes}) {
            const std::size_t total = 2 * piece_bytes + 500;
            // Starting the sequence 0 to 5 bytes before the boundary places it before, across and
            // after that boundary.
            for (std::size_t back = 0; back <= 5; ++back) {
                const std::size_t at = boundary - back;
                for (const auto sequence : valid) {
                    const std::string plain = with_at(sequence, at, total);
                    EXPECT_EQ(decrypt_text(key_, encrypt_text(key_, plain).value()), plain)
                        << "valid sequence of " << sequence.size() << " at " << at;
                }
                for (const auto sequence : invalid) {
                    const std::string plain = with_at(sequence, at, total);
                    EXPECT_FALSE(decrypt_text(key_, encrypt_text(key_, plain).value()))
                        << "invalid sequence of " << sequence.size() << " at " << at;
                }
            }
        }
        // Cut short at the very end, where no later piece completes it.
        for (const auto sequence : {std::string_view("\xc3"), std::string_view("\xf0\x9f\x8e")}) {
            // A total of piece_bytes ends the cut sequence exactly at the end of the first piece;
            // the others end it just past that piece.
            for (const std::size_t total : {piece_bytes, piece_bytes + 1, piece_bytes + 3}) {
                const std::string plain = with_at(sequence, total - sequence.size(), total);
                EXPECT_FALSE(decrypt_text(key_, encrypt_text(key_, plain).value())) << total;
            }
        }
    });
}

TEST(EncryptedTextTest, OnlyTheExactPrefixCounts) {
    // The prefix is "bkv1." exactly: case-sensitive, with no leading space. Nothing needs to
    // follow it.
    const std::pair<std::string_view, bool> cases[] = {
        {"bkv1.", true},   {"bkv1.x.y", true},  {"bkv1", false}, {"bkv1x", false},     {"BKV1.x.y", false},
        {"Bkv1.x", false}, {"bkv2.x.y", false}, {"", false},     {" bkv1.x.y", false},
    };
    for (const auto& [text, encrypted] : cases) EXPECT_EQ(is_encrypted_text(text), encrypted) << text;
}

}  // namespace
}  // namespace quillane::sync
