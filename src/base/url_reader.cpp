/*
 * Finds a URL's scheme, authority, query and fragment by byte scans of its own, and hands only the
 * cut-out authority to Boost.URL's RFC 3986 parser. read_authority picks where the authority ends
 * from the Reading, then checks the port's range itself. The host accessors return new lower-cased
 * strings. The Scheme rest, the Authority view and rest, and every Tail piece are views into the
 * caller's text, which must outlive them.
 */
#include "base/url_reader.hpp"

#include <boost/url/parse.hpp>

namespace quillane::url {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<Scheme> read_scheme(std::string_view text) {
    // A scheme must start with a letter, so an empty text, or one starting with a digit or ":",
    // has none.
    if (text.empty() || !is_alpha(text[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon == text.size() || text[colon] != ':') return std::nullopt;
    return Scheme{ascii_lower(text.substr(0, colon)), text.substr(colon + 1)};
}

std::optional<Authority> read_authority(std::string_view text, Reading reading) {
    // For "a.b\@c/", the browser reading ends at the "\" and parses "a.b", leaving "\@c/" as the
    // rest. The rfc3986 reading ends at the "/" and hands "a.b\@c" to Boost, which refuses it.
    const std::size_t end = text.find_first_of(reading == Reading::browser ? "/\\?#" : "/?#");
    const std::string_view written = text.substr(0, end);
    const auto parsed = boost::urls::parse_authority(written);
    if (!parsed) return std::nullopt;
    // With no end sign the rest is empty; taking substr at npos would throw instead.
    Authority authority{*parsed, {}, end == std::string_view::npos ? std::string_view{} : text.substr(end)};
    // The zeros are stripped but one digit is kept, so "0080" becomes "80" and "000" becomes "0".
    // Five digits are then compared as text with "65535", which orders correctly only because the
    // lengths are equal: "65536" is refused.
    if (parsed->has_port()) {
        std::string_view port = parsed->port();
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
        // The grammar allows digits only; five of them can still be too many.
        if (port.size() > 5 || (port.size() == 5 && port > "65535")) return std::nullopt;
        authority.port = port;
    }
    return authority;
}

std::string Authority::encoded_host() const { return ascii_lower(view.encoded_host()); }
std::string Authority::host() const { return ascii_lower(view.host()); }
std::string Authority::encoded_address() const { return ascii_lower(view.encoded_host_address()); }

Tail split_query_and_fragment(std::string_view text) {
    Tail tail;
    const std::size_t hash = text.find('#');
    // The "#" is found first, so a "?" after it belongs to the fragment: "a#b?c" gives the
    // fragment "b?c" and no query.
    if (hash != std::string_view::npos) tail.fragment = text.substr(hash + 1);
    const std::string_view before_fragment = text.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    if (question != std::string_view::npos) tail.query = before_fragment.substr(question + 1);
    // With no "?", substr(0, npos) keeps the whole text before the fragment.
    tail.before_query = before_fragment.substr(0, question);
    return tail;
}

}  // namespace quillane::url
