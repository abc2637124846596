#pragma once
// Small text helpers shared by every module: Unicode trimming, UTF-8 checks
// and lossy decoding, escaping for log lines, and the OS error text of failed
// file operations.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillane::text {

// Removes leading and trailing characters with the Unicode White_Space
// property. Input that is not valid UTF-8 is trimmed only of ASCII blanks at
// the ends (invalid sequences are never touched).
std::string_view trim(std::string_view s);

// Trim, then remove every trailing "/" (server URLs).
std::string_view trim_url(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The clipboard's text form: UTF-16 code units, little-endian, with one
// terminating zero unit (invalid UTF-8 becomes U+FFFD first).
std::vector<std::uint8_t> utf16le_from_utf8(std::string_view text);

// Little-endian code units up to the first zero unit (an odd last byte is not
// a unit); unpaired surrogates become U+FFFD.
std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes);

// The text with its control characters written out, for a log line that
// carries a text from the service or another device: such a text can then
// neither start a line of its own nor send escape sequences to a terminal.
// \n, \r and \t keep their usual names; other C0 controls, DEL and bytes
// that are not UTF-8 become \xNN, the C1 controls and the line and paragraph
// separators (U+2028, U+2029, which some viewers break lines at) \u{NNNN}.
// Everything else, a backslash included, stays as it is.
std::string escape_controls(std::string_view s);

// "<description> (os error N)", the form every failed file operation reports.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace quillane::text
