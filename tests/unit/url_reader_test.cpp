// The URL reader: schemes, authorities in both readings, and where the query
// and fragment begin.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url_reader.hpp"

namespace quillane::url {
namespace {

TEST(ReadScheme, TakesTheRfc3986SchemeInLowerCase) {
    // The scheme name is lower-cased and rest is whatever follows the colon. A name must start
    // with a letter and contain no space, and text without a colon has no scheme; rest is unused
    // when name is absent.
    const struct {
        const char* text;
        std::optional<std::string> name;
        std::string rest;
    } cases[] = {
        {"HTTPS://example.com", "https", "//example.com"},
        {"a+b-c.d:x", "a+b-c.d", "x"},
        {"quillane:", "quillane", ""},
        {"1http://example.com", std::nullopt, ""},
        {"//example.com", std::nullopt, ""},
        {"http", std::nullopt, ""},
        {"ht tp://x", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto scheme = read_scheme(c.text);
        ASSERT_EQ(scheme.has_value(), c.name.has_value()) << c.text;
        if (!scheme) continue;
        EXPECT_EQ(scheme->name, *c.name) << c.text;
        EXPECT_EQ(scheme->rest, c.rest) << c.text;
    }
}

// The authority as a browser and as libcurl read it, where the two agree and
// where they do not.
TEST(ReadAuthority, HostsPortsAndTheEndOfTheAuthority) {
    // The expected parts of one reading: the host with its escapes kept, the host decoded, the
    // address (unbracketed for IPv6), the port digits and the remaining text.
    struct Read {
        std::string encoded_host, host, address, port, rest;
    };
    const struct {
        const char* text;
        std::optional<Read> browser;
        std::optional<Read> rfc3986;
    } cases[] = {
        {"Example.COM/a?b#c", Read{"example.com", "example.com", "example.com", "", "/a?b#c"},
         Read{"example.com", "example.com", "example.com", "", "/a?b#c"}},
        {"user:p%40ss@Host:8080", Read{"host", "host", "host", "8080", ""}, Read{"host", "host", "host", "8080", ""}},
        {"a@b@c", std::nullopt, std::nullopt},  // one "@" only
        {"[::1]:80/x", Read{"[::1]", "[::1]", "::1", "80", "/x"}, Read{"[::1]", "[::1]", "::1", "80", "/x"}},
        {"[::FFFF:127.0.0.1]", Read{"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "", ""},
         Read{"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "", ""}},
        {"[::1", std::nullopt, std::nullopt},
        {"::1", std::nullopt, std::nullopt},
        {"h:000443", Read{"h", "h", "h", "443", ""}, Read{"h", "h", "h", "443", ""}},
        {"h:0", Read{"h", "h", "h", "0", ""}, Read{"h", "h", "h", "0", ""}},
        {"h:65535", Read{"h", "h", "h", "65535", ""}, Read{"h", "h", "h", "65535", ""}},
        {"h:65536", std::nullopt, std::nullopt},
        {"h:123456", std::nullopt, std::nullopt},
        {"h:/x", Read{"h", "h", "h", "", "/x"}, Read{"h", "h", "h", "", "/x"}},
        {"h:8a", std::nullopt, std::nullopt},
        {"%31%32%37.0.0.1", Read{"%31%32%37.0.0.1", "127.0.0.1", "%31%32%37.0.0.1", "", ""},
         Read{"%31%32%37.0.0.1", "127.0.0.1", "%31%32%37.0.0.1", "", ""}},
        {"EX%4Ample.com", Read{"ex%4ample.com", "exjmple.com", "ex%4ample.com", "", ""},
         Read{"ex%4ample.com", "exjmple.com", "ex%4ample.com", "", ""}},
        {"%zz", std::nullopt, std::nullopt},
        {"localhost.:8080", Read{"localhost.", "localhost.", "localhost.", "8080", ""},
         Read{"localhost.", "localhost.", "localhost.", "8080", ""}},
        {"", Read{"", "", "", "", ""}, Read{"", "", "", "", ""}},
        // A browser ends the host at "\"; libcurl goes on to the "@".
        {"127.0.0.1\\@evil.example/", Read{"127.0.0.1", "127.0.0.1", "127.0.0.1", "", "\\@evil.example/"},
         std::nullopt},
        {"example.com\\path", Read{"example.com", "example.com", "example.com", "", "\\path"}, std::nullopt},
        {"exa mple.com", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Every case is read both ways. In this table the two readings differ only for a backslash
        // in the host, where the rfc3986 reading refuses it.
        for (const auto reading : {Reading::browser, Reading::rfc3986}) {
            const auto& expected = reading == Reading::browser ? c.browser : c.rfc3986;
            const auto authority = read_authority(c.text, reading);
            const char* name = reading == Reading::browser ? "browser" : "rfc3986";
            ASSERT_EQ(authority.has_value(), expected.has_value()) << c.text << " " << name;
            if (!authority) continue;
            // The encoded host is lower-cased with its escapes kept, and host() decodes the
            // escapes. The port loses its leading zeros ("000443" gives "443"), must lie between 0
            // and 65535, and may be empty after a colon. More than one "@" is refused.
            EXPECT_EQ(authority->encoded_host(), expected->encoded_host) << c.text << " " << name;
            EXPECT_EQ(authority->host(), expected->host) << c.text << " " << name;
            EXPECT_EQ(authority->encoded_address(), expected->address) << c.text << " " << name;
            EXPECT_EQ(authority->port, expected->port) << c.text << " " << name;
            EXPECT_EQ(authority->rest, expected->rest) << c.text << " " << name;
        }
    }
}

TEST(SplitQueryAndFragment, TheFragmentFromTheFirstHashTheQueryFromTheFirstQuestionMarkBeforeIt) {
    // The fragment starts at the first "#", and the query at the first "?" before it. A "?" after
    // the "#" stays in the fragment, and an empty part ("?" or "#" with nothing after) is ""
    // rather than absent.
    const struct {
        const char* text;
        const char* before_query;
        std::optional<std::string> query, fragment;
    } cases[] = {
        {"s://h/p", "s://h/p", std::nullopt, std::nullopt},
        {"s://h/p?a=1?b#f#g?h", "s://h/p", "a=1?b", "f#g?h"},
        {"s://h/p#f?x", "s://h/p", std::nullopt, "f?x"},
        {"s://h/p?", "s://h/p", "", std::nullopt},
        {"#", "", std::nullopt, ""},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Tail tail = split_query_and_fragment(c.text);
        EXPECT_EQ(tail.before_query, c.before_query) << c.text;
        EXPECT_EQ(tail.query, c.query) << c.text;
        EXPECT_EQ(tail.fragment, c.fragment) << c.text;
    }
}

// Only A to Z are lowered. The bytes of the two-byte UTF-8 letter pass through unchanged, while
// the hex letter in the percent escape is lowered.
TEST(AsciiLower, ChangesLettersOnly) { EXPECT_EQ(ascii_lower("AbZ-\xC3\x89%4A"), "abz-\xC3\x89%4a"); }

}  // namespace
}  // namespace quillane::url
