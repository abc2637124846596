/*
 * Turns free text into the form handed to the system browser, accepting only http and https. The
 * text is cleaned, the scheme and authority are read by the url reader, and the default port is
 * dropped. The URL is then rebuilt: scheme, "://", userinfo, host and port, then a path, query and
 * fragment, each percent-encoded byte by byte with its own set.
 */
#include "commands/browser_url.hpp"

#include "base/url_reader.hpp"

namespace quillane::commands {
namespace {

void append_percent(std::string& out, unsigned char byte) {
    constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    // High nibble first, then low nibble: byte 0xC3 gives "%C3" and a blank (0x20) gives "%20".
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

// Also covers 0x7F and every byte above it, so each byte of a UTF-8 sequence is encoded on its
// own: "é" (C3 A9) becomes "%C3%A9".
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The URL Standard's path, special-query and fragment percent-encode sets.
bool in_path_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
           c == '`' || c == '{' || c == '}';
}
bool in_special_query_set(unsigned char c) {
    // Unlike the path set, this one leaves "?", "^", "`", "{" and "}" as typed and encodes "'".
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
// "#" is not in this set, so a second "#" inside the fragment stays literal.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

template <class InSet>
void append_encoded(std::string& out, std::string_view part, InSet in_set) {
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            append_percent(out, c);
        } else {
            out.push_back(ch);
        }
    }
}

// The input as the parser sees it: no leading or trailing C0 control or
// blank, and no tab, line feed or carriage return anywhere.
std::string cleaned(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    for (char c : text.substr(begin, end - begin)) {
        // These are dropped inside the host too: "exa\tmple.com" reads as "example.com".
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

}  // namespace

Result<std::string> browser_url(std::string_view text) {
    const std::string input = cleaned(text);
    const auto scheme = url::read_scheme(input);
    if (!scheme) return fail(std::string(invalid_url_error));
    if (scheme->name != "http" && scheme->name != "https") return fail(std::string(unsupported_scheme_error));

    // Special schemes: any run of "/" and "\" introduces the authority.
    std::string_view rest = scheme->rest;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority = url::read_authority(rest, url::Reading::browser);
    if (!authority || authority->view.encoded_host().empty()) return fail(std::string(invalid_url_error));
    std::string_view port = authority->port;
    if ((scheme->name == "http" && port == "80") || (scheme->name == "https" && port == "443")) port = {};

    std::string out = scheme->name + "://";
    if (authority->view.has_userinfo()) {
        out.append(authority->view.encoded_userinfo());
        out.push_back('@');
    }
    out.append(authority->encoded_host());
    if (!port.empty()) out.append(":").append(port);

    const url::Tail tail = url::split_query_and_fragment(authority->rest);
    std::string path(tail.before_query);
    for (char& c : path) {
        // Only the path is rewritten this way. A "\" in the query or fragment stays as typed,
        // because no encode set lists it.
        if (c == '\\') c = '/';
    }
    if (path.empty()) path.push_back('/');  // (an assignment here trips GCC 12's -Wrestrict at -O2)
    append_encoded(out, path, in_path_set);
    if (tail.query) {
        out.push_back('?');
        append_encoded(out, *tail.query, in_special_query_set);
    }
    if (tail.fragment) {
        out.push_back('#');
        append_encoded(out, *tail.fragment, in_fragment_set);
    }
    return out;
}

}  // namespace quillane::commands
