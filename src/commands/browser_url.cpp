#include "commands/browser_url.hpp"

#include <boost/url/authority_view.hpp>

namespace quillane::commands {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_percent(std::string& out, unsigned char byte) {
    constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The URL Standard's path, special-query and fragment percent-encode sets.
bool in_path_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_special_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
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
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

}  // namespace

Result<std::string> browser_url(std::string_view text) {
    const std::string input = cleaned(text);

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    std::size_t colon = 0;
    if (input.empty() || !is_alpha(input[0])) return fail(std::string(invalid_url_error));
    while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.')) {
        ++colon;
    }
    if (colon == input.size() || input[colon] != ':') return fail(std::string(invalid_url_error));
    std::string scheme;
    for (char c : std::string_view(input).substr(0, colon)) scheme.push_back(ascii_lower(c));
    if (scheme != "http" && scheme != "https") return fail(std::string(unsupported_scheme_error));

    // Special schemes: any run of "/" and "\" introduces the authority.
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    const std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    const auto parsed = boost::urls::parse_authority(authority);
    if (!parsed || parsed->encoded_host().empty()) return fail(std::string(invalid_url_error));
    std::string port;
    if (parsed->has_port()) {
        port = parsed->port();
        while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
        if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) {
            return fail(std::string(invalid_url_error));
        }
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    }

    std::string out = scheme + "://";
    if (parsed->has_userinfo()) {
        out.append(parsed->encoded_userinfo());
        out.push_back('@');
    }
    for (char c : std::string_view(parsed->encoded_host())) out.push_back(ascii_lower(c));
    if (!port.empty()) out.append(":").append(port);

    const std::size_t hash = rest.find('#');
    const std::string_view before_fragment = rest.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    std::string path(before_fragment.substr(0, question));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.empty()) path = "/";
    append_encoded(out, path, in_path_set);
    if (question != std::string_view::npos) {
        out.push_back('?');
        append_encoded(out, before_fragment.substr(question + 1), in_special_query_set);
    }
    if (hash != std::string_view::npos) {
        out.push_back('#');
        append_encoded(out, rest.substr(hash + 1), in_fragment_set);
    }
    return out;
}

}  // namespace quillane::commands
