#pragma once
// Building request URLs from pieces the program does not control (ids that
// come back from the service, arguments of the pages).

#include <string>
#include <string_view>

namespace quillane::http {

// Percent-encodes one path segment so it stays exactly one segment: every
// byte outside RFC 3986's unreserved set (ALPHA DIGIT "-" "." "_" "~") becomes
// "%XX" with upper-case hex, so "/", "?", "#" and "%" cannot change the route.
// The segments "." and ".." are encoded as "%2E" and "%2E%2E", since both
// libcurl and servers collapse the literal forms as dot-segments.
std::string encode_path_segment(std::string_view segment);

}  // namespace quillane::http
