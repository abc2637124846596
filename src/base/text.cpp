#include "base/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/cpu.hpp"

#ifdef QUILLANE_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace quillane::text {
namespace {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
    }
}

// True when none of the 16 bytes at p has its high bit set.
bool is_ascii_word(const char* p) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return ((a | b) & 0x8080808080808080u) == 0;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start a valid sequence. Writes the code point to cp.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// How many bytes of an invalid sequence at s[i] form one maximal subpart:
// the lead byte plus the continuation bytes that were still acceptable.
std::size_t invalid_span(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else return 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return k;
}

// Last code point ending at s[end-1], if the bytes there form a valid sequence.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const std::size_t start = end - len;
        if (decode_at(s, start, cp) == len) return len;
    }
    return 0;
}

#ifdef QUILLANE_HAVE_AVX2_PATHS

// UTF-8 validation 32 bytes at a time after J. Keiser and D. Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte" (Software: Practice
// and Experience, 2021). Each byte is checked against the one, two and three
// before it: three table lookups by nibble classify every invalid two-byte
// pair, and the bytes that must be the third or fourth of a sequence are
// checked apart. An all-ASCII block only has to find the previous block
// complete.
namespace utf8_avx2 {

// Error classes of a pair (byte 1, byte 2); a pair is invalid when byte 1's
// high nibble, byte 1's low nibble and byte 2's high nibble share a class.
constexpr std::uint8_t too_short = 1 << 0;       // lead, then no continuation
constexpr std::uint8_t too_long = 1 << 1;        // ASCII, then continuation
constexpr std::uint8_t overlong_3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;       // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;       // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;      // C0, C1
constexpr std::uint8_t too_large_1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t overlong_4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t two_conts = 1 << 7;       // continuation, then continuation
constexpr std::uint8_t carry = too_short | too_long | two_conts;

using Table16 = std::array<std::uint8_t, 16>;

// clang-format off: a row a bit pattern of the byte.
constexpr Table16 byte_1_high_table = {too_long,
                                       too_long,
                                       too_long,
                                       too_long,
                                       too_long,
                                       too_long,
                                       too_long,
                                       too_long,  // 0___ ASCII
                                       two_conts,
                                       two_conts,
                                       two_conts,
                                       two_conts,  // 10__ continuation
                                       too_short | overlong_2,
                                       too_short,                                             // 110_ two-byte lead
                                       too_short | overlong_3 | surrogate,                    // 1110 three-byte lead
                                       too_short | too_large | too_large_1000 | overlong_4};  // 1111 four-byte lead
constexpr std::uint8_t large = carry | too_large | too_large_1000;
constexpr Table16 byte_1_low_table = {carry | overlong_3 | overlong_2 | overlong_4,
                                      carry | overlong_2,
                                      carry,
                                      carry,  // ___0000 .. ___0011
                                      carry | too_large,
                                      large,
                                      large,
                                      large,  // ___0100 .. ___0111
                                      large,
                                      large,
                                      large,
                                      large,
                                      large,
                                      large | surrogate,
                                      large,
                                      large};  // ___1000 .. ___1111
constexpr Table16 byte_2_high_table = {
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,                                                                     // 0___ ASCII
    too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,  // 1000
    too_long | overlong_2 | two_conts | overlong_3 | too_large,                    // 1001
    too_long | overlong_2 | two_conts | surrogate | too_large,                     // 1010
    too_long | overlong_2 | two_conts | surrogate | too_large,                     // 1011
    too_short,
    too_short,
    too_short,
    too_short};  // 11__ lead
// clang-format on

// The 16 entries in both halves, for a lookup by nibble.
__attribute__((target("avx2"))) __m256i table16(const Table16& t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// Filled with zeros by is_valid: a text starts as if after ASCII.
struct Checker {
    __m256i error;
    __m256i prev_input;
    __m256i prev_incomplete;

    // The input shifted by N bytes, the last N bytes of the block before in front.
    template <int N>
    __attribute__((target("avx2"))) static __m256i prev(__m256i input, __m256i before) {
        return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(before, input, 0x21), 16 - N);
    }

    __attribute__((target("avx2"))) static __m256i high_nibbles(__m256i v) {
        return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0f));
    }

    __attribute__((target("avx2"))) void add(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            error = _mm256_or_si256(error, prev_incomplete);
            prev_incomplete = _mm256_setzero_si256();
            prev_input = input;
            return;
        }
        const __m256i prev1 = prev<1>(input, prev_input);
        const __m256i byte_1_high = _mm256_shuffle_epi8(table16(byte_1_high_table), high_nibbles(prev1));
        const __m256i byte_1_low =
            _mm256_shuffle_epi8(table16(byte_1_low_table), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0f)));
        const __m256i byte_2_high = _mm256_shuffle_epi8(table16(byte_2_high_table), high_nibbles(input));
        const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
        // Bytes two after an E0..FF lead or three after an F0..FF lead must
        // be continuations; the pair check above saw them as two_conts.
        const __m256i third = _mm256_subs_epu8(prev<2>(input, prev_input), _mm256_set1_epi8(0xe0 - 0x80));
        const __m256i fourth = _mm256_subs_epu8(prev<3>(input, prev_input), _mm256_set1_epi8(0xf0 - 0x80));
        const __m256i must_continue =
            _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
        // A lead among the last three bytes that needs more bytes than follow.
        const __m256i last_allowed = _mm256_setr_epi8(
            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
            -1, -1, static_cast<char>(0xf0 - 1), static_cast<char>(0xe0 - 1), static_cast<char>(0xc0 - 1));
        prev_incomplete = _mm256_subs_epu8(input, last_allowed);
        prev_input = input;
    }
};

__attribute__((target("avx2"))) bool is_valid(const char* p, std::size_t n) {
    Checker checker;
    checker.error = checker.prev_input = checker.prev_incomplete = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) checker.add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if (i < n) {
        // The rest padded with zeros, which are ASCII: a sequence cut short by
        // the end of the text is one cut short by an ASCII byte.
        alignas(32) char tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        checker.add(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    const __m256i error = _mm256_or_si256(checker.error, checker.prev_incomplete);
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace utf8_avx2

#endif

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const std::size_t n = decode_at(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        char32_t cp;
        const std::size_t n = decode_back(s, end, cp);
        if (n == 0 || end - n < begin || !is_white_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_url(std::string_view s) {
    s = trim(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
#ifdef QUILLANE_HAVE_AVX2_PATHS
    if (cpu::has_avx2()) return utf8_avx2::is_valid(p, n);
#endif
    for (std::size_t i = 0; i < n;) {
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            // An ASCII run: whole 16-byte words while they last, then bytes up
            // to the next lead byte.
            while (i + 16 <= n && is_ascii_word(p + i)) i += 16;
            while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decode_at(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t n = decode_at(bytes, i, cp);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_span(bytes, i);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string escape_controls(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        const std::size_t n = decode_at(s, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F) {
            switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
            }
            ++i;  // an invalid sequence is escaped byte by byte
            continue;
        }
        if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            out += "\\u{";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
            out.push_back('}');
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) {
    return os_error_text(std::error_code(errno_value, std::generic_category()));
}

namespace {

void append_unit(std::vector<std::uint8_t>& out, char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

}  // namespace

std::vector<std::uint8_t> utf16le_from_utf8(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::vector<std::uint8_t> out;
    out.reserve(valid.size() * 2 + 2);
    for (std::size_t i = 0; i < valid.size();) {
        const auto b0 = static_cast<unsigned char>(valid[i]);
        const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? b0 : length == 2 ? b0 & 0x1F : length == 3 ? b0 & 0x0F : b0 & 0x07;
        for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (valid[i + k] & 0x3F);
        i += length;
        if (cp < 0x10000) {
            append_unit(out, static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            append_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
            append_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    append_unit(out, 0);
    return out;
}

std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes) {
    const std::size_t units = bytes.size() / 2;
    const auto unit_at = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit_at(i);
        if (u == 0) break;
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 && unit_at(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace quillane::text
