#include "framework/deep_links.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/json.hpp"

namespace quillane::framework {
namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Printable characters that RFC 3986 keeps out of a query and a fragment but
// that browsers write there unencoded.
bool tolerated_in_query(char c) {
    return c == '[' || c == ']' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
}

void append_tolerant(std::string& out, std::string_view part, bool fragment) {
    constexpr char hex[] = "0123456789ABCDEF";
    for (char c : part) {
        if (tolerated_in_query(c) || (fragment && c == '#')) {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::optional<boost::urls::url> parse_link_url(std::string_view text) {
    const std::size_t hash = text.find('#');
    const std::string_view before_fragment = text.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    std::string encoded(before_fragment.substr(0, question));
    if (question != std::string_view::npos) {
        encoded += '?';
        append_tolerant(encoded, before_fragment.substr(question + 1), false);
    }
    if (hash != std::string_view::npos) {
        encoded += '#';
        append_tolerant(encoded, text.substr(hash + 1), true);
    }
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
}

std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
    if (args.size() != 2) return std::nullopt;
    const auto parsed = parse_link_url(args[1]);
    if (!parsed) return std::nullopt;
    const std::string scheme = lower_ascii(parsed->scheme());
    for (const auto& wanted : schemes)
        if (lower_ascii(wanted) == scheme) return args[1];
    return std::nullopt;
}

std::string url_array_json(const std::vector<std::string>& urls) {
    std::string out = "[";
    for (const auto& url : urls) {
        if (out.size() > 1) out += ',';
        json::append_string(out, url);
    }
    return out + "]";
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, std::shared_ptr<EventSink> events)
    : schemes_(std::move(schemes)), events_(std::move(events)) {}

bool DeepLinks::handle_arguments(const std::vector<std::string>& args) {
    auto url = deep_link_of_arguments(args, schemes_);
    if (!url) return false;
    {
        std::lock_guard lock(mutex_);
        current_ = *url;
    }
    // No lock here: listeners run inside the emission and may ask current().
    if (events_) (void)events_->emit_json(deep_link_event, url_array_json({*url}));
    return true;
}

std::optional<std::string> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::string DeepLinks::get_current_json() const {
    auto url = current();
    return url ? url_array_json({*url}) : std::string("null");
}

}  // namespace quillane::framework
