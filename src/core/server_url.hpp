#pragma once
// The rule that keeps the device token off the network in clear: a server
// URL of the http scheme whose host is not this machine is used with https
// instead. Start-up applies it to the URL of config.json, set_server_url to
// every URL it stores.

#include <optional>
#include <string>
#include <string_view>

namespace quillane::server_url {

// "localhost" or "127.0.0.1", compared without regard to ASCII case (a URL
// parser gives host names in lower case).
bool is_local_host(std::string_view host);

// The host of a URL that begins with "http://" (the scheme in any case), as
// a URL parser gives it: decoded, lower case, IPv6 literals in brackets.
// Nothing when the text is no http URL or has no recognisable host (an
// authority that does not parse, a port that is not a number up to 65535).
// The authority is read as libcurl reads it (url::Reading::rfc3986): a "\"
// in it makes it unrecognisable, never the end of the host.
std::optional<std::string> http_host(std::string_view url);

// The URL with "https://" in place of its leading "http://" when it is an
// http URL whose host is not local (a URL without a recognisable host counts
// as not local); nothing else in it changes, not even a later "http://".
// Nothing when the rule does not apply: the URL is then used as it stands.
std::optional<std::string> https_upgrade(std::string_view url);

}  // namespace quillane::server_url
