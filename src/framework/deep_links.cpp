/*
 * Turns a command-line argument into a deep link. parse_link_url escapes the characters browsers
 * tolerate in a query or fragment, then parses strictly as RFC 3986. deep_link_of_arguments
 * matches the scheme without regard to case. DeepLinks stores the match under its mutex and emits
 * it as a one-element JSON array, which current() and get_current_json() read back from any
 * thread.
 */
#include "framework/deep_links.hpp"

#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/url_reader.hpp"

namespace quillane::framework {
namespace {

// Printable characters that RFC 3986 keeps out of a query and a fragment but
// that browsers write there unencoded.
bool tolerated_in_query(char c) {
    return c == '[' || c == ']' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
}

void append_tolerant(std::string& out, std::string_view part, bool fragment) {
    constexpr char hex[] = "0123456789ABCDEF";
    for (char c : part) {
        // "#" is escaped only in the fragment; "{" (0x7B) becomes "%7B", its nibbles 7 and 11
        // indexing the hex digits.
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
    const url::Tail tail = url::split_query_and_fragment(text);
    std::string encoded(tail.before_query);
    if (tail.query) {
        encoded += '?';
        append_tolerant(encoded, *tail.query, false);
    }
    if (tail.fragment) {
        encoded += '#';
        append_tolerant(encoded, *tail.fragment, true);
    }
    auto parsed = boost::urls::parse_uri(encoded);
    // The rebuilt text must still parse as a complete URI with a scheme; anything else, such as a
    // bad "%", gives nothing.
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
}

std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
    // Only the program path plus exactly one entry counts; no argument or several give no link.
    if (args.size() != 2) return std::nullopt;
    const auto parsed = parse_link_url(args[1]);
    if (!parsed) return std::nullopt;
    const std::string scheme = url::ascii_lower(parsed->scheme());
    for (const auto& wanted : schemes)
        if (url::ascii_lower(wanted) == scheme) return args[1];
    return std::nullopt;
}

std::string url_array_json(const std::vector<std::string>& urls) {
    std::string out = "[";
    for (const auto& url : urls) {
        // A comma precedes every element but the first, detected by the buffer holding more than
        // "[".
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
    // With no URL handled yet, the answer is the JSON literal null rather than an empty array.
    return url ? url_array_json({*url}) : std::string("null");
}

}  // namespace quillane::framework
