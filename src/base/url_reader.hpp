#pragma once
// The one reader of URL texts: where a URL's scheme, authority, query and
// fragment are, read the way browsers and libcurl read web URLs, with
// Boost.URL parsing the authority (RFC 3986). Every place that takes a URL
// apart (deep links, the browser sign-in's URL check, the server URL rule,
// the updater's host check) goes through here, so that they agree on what the
// host of a URL is.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/authority_view.hpp>

namespace quillane::url {

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
struct Scheme {
    std::string name;       // lower case
    std::string_view rest;  // everything after the ":"
};
std::optional<Scheme> read_scheme(std::string_view text);

// Where an authority ends. A browser reads "\" in an http or https URL as
// "/", so the authority ends there too; libcurl and RFC 3986 end it at "/",
// "?" or "#" only, and a "\" before those is then part of the authority,
// which makes it unreadable (RFC 3986 has no "\" there). A check made for
// libcurl must read as libcurl: "http://127.0.0.1\@example.com/" is
// 127.0.0.1 to a browser and example.com to libcurl.
enum class Reading { browser, rfc3986 };

// An authority at the start of the text, up to where it ends for the
// reading, parsed as RFC 3986 by Boost.URL. A port must be digits (leading
// zeros allowed) of a value up to 65535, or empty. Refers into the text given.
struct Authority {
    boost::urls::authority_view view;
    std::string port;       // without leading zeros; empty when none or written empty
    std::string_view rest;  // the path, query and fragment after it
    // The host as written (percent-encoding kept, brackets around an IP
    // literal), in lower case; what a URL is written out with.
    std::string encoded_host() const;
    // The host percent-decoded and in lower case, brackets kept.
    std::string host() const;
    // The host as written and in lower case, without the brackets of an IP
    // literal: the name or address a connection goes to.
    std::string encoded_address() const;
};
std::optional<Authority> read_authority(std::string_view text, Reading reading);

// The query begins at the first "?" before the first "#", the fragment at
// that "#"; both are read without their sign.
struct Tail {
    std::string_view before_query;  // everything before the query and fragment
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};
Tail split_query_and_fragment(std::string_view text);

}  // namespace quillane::url
