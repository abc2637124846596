#pragma once
// The check of open_url: which texts may go to the system browser, and in
// which form.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::commands {

inline constexpr std::string_view invalid_url_error = "invalid url";
inline constexpr std::string_view unsupported_scheme_error = "unsupported url scheme";

// Parses the text as the URL Standard's basic parser does for what a browser
// sign-in needs, and gives the URL in that parser's serialisation: leading
// and trailing C0 controls and blanks removed, tabs and line breaks dropped,
// the scheme and host in lower case, "\" in the path read as "/", the default
// port dropped, an empty path written "/", and the bytes that the Standard
// percent-encodes in the path, query and fragment (blanks, quotes, "<", ">",
// non-ASCII, …) written as %XX; everything else ("&", "|", ";", "$", "(", …)
// stays as it was.
//
// Errors: invalid_url_error for a text without a scheme or, for http and
// https, without a usable host (empty, not parsable, port above 65535);
// unsupported_scheme_error for any scheme but http and https.
Result<std::string> browser_url(std::string_view text);

}  // namespace quillane::commands
