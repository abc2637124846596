#include "core/server_url.hpp"

#include <boost/url/authority_view.hpp>

namespace quillane::server_url {
namespace {

constexpr std::string_view http_prefix = "http://";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_local_host(std::string_view host) {
    std::string lower;
    for (char c : host) lower.push_back(ascii_lower(c));
    return lower == "localhost" || lower == "127.0.0.1";
}

std::optional<std::string> http_host(std::string_view url) {
    if (!starts_with_ignoring_case(url, http_prefix)) return std::nullopt;
    const std::string_view rest = url.substr(http_prefix.size());
    // The authority ends where the path, query or fragment begins; a URL
    // parser treats "\" in an http URL as "/".
    const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    const auto parsed = boost::urls::parse_authority(authority);
    if (!parsed) return std::nullopt;
    if (parsed->has_port()) {
        const std::string_view port = parsed->port();
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    }
    std::string host = parsed->host();
    if (host.empty()) return std::nullopt;
    for (char& c : host) c = ascii_lower(c);
    return host;
}

std::optional<std::string> https_upgrade(std::string_view url) {
    if (!starts_with_ignoring_case(url, http_prefix)) return std::nullopt;
    if (const auto host = http_host(url); host && is_local_host(*host)) return std::nullopt;
    return "https://" + std::string(url.substr(http_prefix.size()));
}

}  // namespace quillane::server_url
