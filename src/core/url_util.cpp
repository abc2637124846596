/*
 * Percent-encodes one URL path segment byte by byte, keeping RFC 3986 unreserved bytes and
 * escaping every other byte as upper-case "%XX"; "/" (0x2F) gives "%2F".
 */
#include "core/url_util.hpp"

namespace quillane::http {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    // Dots are escaped only when the whole segment is "." or ".."; "a.b" and "..x" keep their
    // dots.
    const bool dot_segment = segment == "." || segment == "..";
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) && !(dot_segment && c == '.')) {
            out.push_back(ch);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

}  // namespace quillane::http
