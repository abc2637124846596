#include "core/base64url.hpp"

#include <array>
#include <cstring>

#include "base/cpu.hpp"

#ifdef QUILLANE_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace quillane::base64url {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every 12-bit value as its two characters: a 3-byte group is two lookups.
constexpr auto pair_table = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 63]};
    return table;
}();

// One table per position in a 4-character group, holding the character's six
// bits already shifted into place. A character outside the alphabet maps to a
// bit above the 24 a group fills, so OR-ing the groups finds any of them.
constexpr std::uint32_t invalid_bit = std::uint32_t{1} << 24;

constexpr std::array<std::uint32_t, 256> make_decode_table(unsigned shift) {
    std::array<std::uint32_t, 256> table{};
    for (auto& v : table) v = invalid_bit;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    }
    return table;
}

constexpr auto decode0 = make_decode_table(18);
constexpr auto decode1 = make_decode_table(12);
constexpr auto decode2 = make_decode_table(6);
constexpr auto decode3 = make_decode_table(0);

#ifdef QUILLANE_HAVE_AVX2_PATHS

// The vector forms follow W. Muła and D. Lemire, "Faster Base64 Encoding and
// Decoding Using AVX2 Instructions" (ACM TOPS 2018), with the tables of the
// URL-safe alphabet. They are chosen at run time, so the program still runs on
// processors without AVX2.

// 24 bytes in, 32 characters out per step; reads 28 bytes ahead. Returns the
// bytes consumed (a multiple of 3).
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
    // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its 3-byte group.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Offset from a 6-bit value to its character, by range: A-Z, a-z, 0-9 (ten
    // slots), '-', '_'.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        // Move the four sextets of each group into the four bytes of its lane.
        const __m256i a =
            _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i b =
            _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i sextets = _mm256_or_si256(a, b);
        // Range index: 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 and 13 for 62 and 63.
        __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
        const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}

// 32 characters in, 24 bytes out per step, over whole groups only. Returns the
// characters consumed (a multiple of 32), or nothing at a character outside
// the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decode_avx2(const char* in, std::size_t n,
                                                                       std::uint8_t* out) {
    // A character is outside the alphabet when the class bits of its low
    // nibble and of its high nibble meet. Bit 0: every low nibble, for the high
    // nibbles 0, 1 and 8-F; bit 1: all but D (high 2, where only '-' counts);
    // bit 2: A-F (high 3, digits); bit 3: 0 (high 4 and 6, before 'A' and
    // 'a'); bit 4: B-E (high 5, after 'Z' but '_'); bit 5: B-F (high 7).
    const __m256i low_classes = _mm256_setr_epi8(
        0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27,  //
        0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27);
    const __m256i high_classes = _mm256_setr_epi8(
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  //
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
    // Offset from a valid character to its 6-bit value by high nibble; '_'
    // shares its nibble with P-Z and takes slot 0 instead.
    const __m256i offsets = _mm256_setr_epi8(-32, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             -32, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    // The 3 bytes of each 32-bit lane, most significant first, packed to the
    // front of each 128-bit half, then the halves joined.
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, out += 24) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
        const __m256i low = _mm256_and_si256(s, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_classes, low), _mm256_shuffle_epi8(high_classes, high))) {
            return std::nullopt;
        }
        const __m256i slot = _mm256_andnot_si256(_mm256_cmpeq_epi8(s, _mm256_set1_epi8('_')), high);
        const __m256i sextets = _mm256_add_epi8(s, _mm256_shuffle_epi8(offsets, slot));
        // Pairs of sextets into 12 bits, pairs of those into 24.
        const __m256i twelve = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), join);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

#endif

}  // namespace

void encode_to(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* in = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#ifdef QUILLANE_HAVE_AVX2_PATHS
    if (cpu::has_avx2()) {
        i = encode_avx2(in, n, out);
        out += i / 3 * 4;
    }
#endif
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(out, pair_table[v >> 12].data(), 2);
        std::memcpy(out + 2, pair_table[v & 0xfff].data(), 2);
    }
    const std::size_t rest = n - i;
    if (rest == 0) return;
    const std::uint32_t v = std::uint32_t{in[i]} << 4 | (rest == 2 ? in[i + 1] >> 4 : 0);
    std::memcpy(out, pair_table[v].data(), 2);
    if (rest == 2) out[2] = alphabet[(in[i + 1] & 0x0f) << 2];
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + encoded_length(bytes.size()));
    encode_to(bytes, out.data() + start);
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

bool decode_to(std::string_view text, std::uint8_t* out) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full = text.size() - rest;
    std::size_t i = 0;
#ifdef QUILLANE_HAVE_AVX2_PATHS
    if (cpu::has_avx2()) {
        const auto done = decode_avx2(text.data(), full, out);
        if (!done) return false;
        i = *done;
        out += i / 4 * 3;
    }
#endif
    std::uint32_t seen = 0;
    for (; i < full; i += 4, out += 3) {
        const std::uint32_t v = decode0[in[i]] | decode1[in[i + 1]] | decode2[in[i + 2]] | decode3[in[i + 3]];
        seen |= v;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    if (rest != 0) {
        std::uint32_t v = decode0[in[full]] | decode1[in[full + 1]];
        if (rest == 3) v |= decode2[in[full + 2]];
        // The bits below the last whole byte must be zero: 4 of them after
        // two characters, 2 after three.
        const std::uint32_t unused = rest == 2 ? 0xffff : 0xff;
        if (v & unused) return false;
        seen |= v;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) out[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return (seen & invalid_bit) == 0;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    const auto length = decoded_length(text.size());
    if (!length) return std::nullopt;
    std::vector<std::uint8_t> out(*length);
    if (!decode_to(text, out.data())) return std::nullopt;
    return out;
}

}  // namespace quillane::base64url
