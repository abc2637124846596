#include "core/server_url.hpp"

#include "base/url_reader.hpp"

namespace quillane::server_url {
namespace {

constexpr std::string_view http_prefix = "http://";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && url::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

bool is_local_host(std::string_view host) {
    const std::string lower = url::ascii_lower(host);
    return lower == "localhost" || lower == "127.0.0.1";
}

std::optional<std::string> http_host(std::string_view url) {
    if (!starts_with_ignoring_case(url, http_prefix)) return std::nullopt;
    // Read as libcurl reads it, since libcurl is what sends the token there:
    // a "\" before the path is then inside the authority, which does not
    // parse, where a browser would end the host at it.
    const auto authority = url::read_authority(url.substr(http_prefix.size()), url::Reading::rfc3986);
    if (!authority) return std::nullopt;
    std::string host = authority->host();
    if (host.empty()) return std::nullopt;
    return host;
}

std::optional<std::string> https_upgrade(std::string_view url) {
    if (!starts_with_ignoring_case(url, http_prefix)) return std::nullopt;
    if (const auto host = http_host(url); host && is_local_host(*host)) return std::nullopt;
    return "https://" + std::string(url.substr(http_prefix.size()));
}

}  // namespace quillane::server_url
